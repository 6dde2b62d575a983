// The monitor half of the threaded stage: the loop on the monitor thread, its
// tick, the combined reading and connection scaling.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "engine/measure/SteadyRate.h"
#include "engine/stages/TransferSize.h"
#include "engine/suite/Suite.h"
#include "engine/suite/ThreadedStage.h"
#include "platform/Logger.h"

namespace Quarn {

void ThreadedStage::run() {
  try {
    std::unique_ptr<IntervalTimer> timer =
        stageFactory_->createMonitorTimer(clock_, owner_->getConfig().getProgressIntervalMicros());
    while (!isFinished()) {
      monitorTick();
      // A plain sleep: the time a tick takes is not subtracted.
      timer->sleep();
    }
  } catch (const std::exception& exception) {
    ScopedLock guard(lock_);
    failOrLog(Error(kErrorUnknown,
                    std::string("The stage monitor ended with an exception: ") + exception.what()));
  } catch (...) {
    ScopedLock guard(lock_);
    failOrLog(Error(kErrorUnknown, "The stage monitor ended with an exception"));
  }
}

void ThreadedStage::monitorTick() {
  ScopedLock guard(lock_);
  // The stage may have ended between the loop's check and this tick.
  if (ended_) return;
  const bool mainStarted = calculator_->hasStarted();
  const bool metaStarted = metadataCalculator_ && metadataCalculator_->hasStarted();
  if (!mainStarted && !metaStarted) return;

  std::shared_ptr<IProgressListener> listener = suiteListener();
  if (mainStarted) {
    std::shared_ptr<InvalidTimestampNotice> notice = calculator_->update(0, false);
    if (notice && listener) listener->onInvalidTimestamp(source(), *notice);
  }
  if (metadataCalculator_ && config_.measureMethod == Config::kMeasureMethodServer) {
    if (metaStarted) {
      // Only its progress moves; its byte counts are the server's.
      metadataCalculator_->update(0, true);
    } else {
      // Both count from the same start.
      metadataCalculator_->setStartTime(calculator_->getStartTime());
    }
  }
  watchServerReport();

  const Reading r = buildReading();
  if (r.progress >= 1.0) {
    completeStage(buildReading());
    return;
  }
  if (listener) listener->onProgress(source(), r);
  if (ended_) return;
  if (!stableStopEnabled_ || !r.snapshot.set) {
    scaleConnections(r);
    return;
  }
  // The stable-stop rule holds: the stage ends early.
  completeStage(buildReading());
}

Reading ThreadedStage::buildReading() {
  ScopedLock guard(lock_);
  Reading r = calculator_->getReading();
  r.startTime = static_cast<uint64_t>(startTime_);
  r.startWallTime = static_cast<uint64_t>(startWallTime_);
  if (metadataCalculator_ && !serverCountDropped_) {
    Reading m = metadataCalculator_->getReading();
    m.startTime = r.startTime;
    m.startWallTime = r.startWallTime;
    if (m.progress > 0.0) checkServerCount(m, r);
    if (m.progress > 0.0 && !serverCountDropped_) {
      if (config_.measureMethod == Config::kMeasureMethodServer) {
        // The server's count is the stage's measurement; the client's rides along.
        m.setAlternate(r);
        m.packetsSent = r.packetsSent;
        m.packetsReceived = r.packetsReceived;
        m.packetsDuplicated = r.packetsDuplicated;
        m.packetsMaxId = r.packetsMaxId;
        m.stageType = r.stageType;
        return m;
      }
      r.setAlternate(m);
    }
  }
  if (stageStats_ && (stageStats_->serversChanged() || r.isFinal())) {
    r.servers = stageStats_->servers();
    stageStats_->setServersChanged(false);
  }
  return r;
}

void ThreadedStage::checkServerCount(const Reading& server, const Reading& client) {
  // The server cannot have watched the upload for longer than the stage has
  // run; a report that says so would also end the stage early by its clock.
  if (clock_) {
    const int64_t age = static_cast<int64_t>(clock_->now()) - startTime_;
    if (server.elapsed > age + kReportAheadMicros) {
      dropServerCount("the server reported " + std::to_string(server.elapsed / 1000) +
                      " ms of upload " + std::to_string(std::max<int64_t>(age, 0) / 1000) +
                      " ms into the stage");
      return;
    }
  }
  if (client.elapsed <= 0) return;
  // What the server may have received beyond what the client's writes have
  // returned: on each connection the write in progress, which the server sees
  // before it returns, and the one after it (two largest writes per
  // connection, and one more); and for a kernel transfer, which tells its
  // bytes only every so often, three progress intervals of traffic at the
  // rate sent so far.
  const uint64_t sent = sentBytes_->load(std::memory_order_relaxed);
  const double sentBytes = static_cast<double>(sent);
  const double intervals =
      3.0 * static_cast<double>(owner_->getConfig().getProgressIntervalMicros());
  const double writes = static_cast<double>(TransferSize::kLargest) *
                        (2.0 * static_cast<double>(client.connectionCount) + 1.0);
  const double allowed =
      sentBytes + writes + sentBytes * intervals / static_cast<double>(client.elapsed);
  if (static_cast<double>(server.bytes) <= allowed) return;
  dropServerCount("the server counted " + std::to_string(server.bytes) +
                  " bytes, more than the client sent (" + std::to_string(sent) + ")");
}

void ThreadedStage::watchServerReport() {
  if (config_.type != StageType::Upload || !metadataCalculator_ || serverCountDropped_ || !clock_) {
    return;
  }
  if (!reportFloor_) {
    reportFloor_.emplace(kReportSlackMicros +
                         2 * static_cast<int64_t>(owner_->getConfig().getProgressIntervalMicros()));
  }
  UploadDelivery current;
  current.time = static_cast<int64_t>(clock_->now());
  for (Slot& slot : connections_) {
    if (slot.role != Role::Connection) continue;
    if (const std::optional<Delivery> delivery = slot.stage->delivery()) {
      slot.acknowledged = std::max(slot.acknowledged, delivery->acknowledged);
      slot.deliveryKnown = true;
      current.inFlight += delivery->inFlight;
      slot.largestPeerWindow = std::max(slot.largestPeerWindow, delivery->peerWindow);
    }
    if (!slot.deliveryKnown) continue;
    current.acknowledged += slot.acknowledged;
    current.unreadRoom += UploadReportFloor::unreadRoom(slot.largestPeerWindow);
  }
  const Reading report = metadataCalculator_->getReading();
  const bool fresh = report.progress > 0.0 &&
                     (report.bytes != judgedReportBytes_ || report.elapsed != judgedReportElapsed_);
  if (fresh) {
    judgedReportBytes_ = report.bytes;
    judgedReportElapsed_ = report.elapsed;
    const std::optional<uint64_t> least = reportFloor_->least();
    if (least && report.bytes < *least) {
      dropServerCount("the server counted " + std::to_string(report.bytes) +
                      " bytes, while its acknowledgements show at least " + std::to_string(*least));
    }
  }
  reportFloor_->add(current);
}

void ThreadedStage::checkReportCoverage() {
  if (config_.type != StageType::Upload || !metadataCalculator_ || serverCountDropped_) return;
  const Reading report = metadataCalculator_->getReading();
  const Reading client = calculator_->getReading();
  if (report.progress <= 0.0 || client.elapsed <= 0) return;
  // What was in flight at the end takes this long to drain at the stage's
  // rate; a report may have waited about as long behind it.
  long double drain = 0.0L;
  const std::optional<UploadDelivery> last = reportFloor_ ? reportFloor_->latest() : std::nullopt;
  if (last && last->acknowledged > 0) {
    drain = static_cast<long double>(last->inFlight) * static_cast<long double>(client.elapsed) /
            static_cast<long double>(last->acknowledged);
  }
  const long double lag =
      static_cast<long double>(kCoverageLagMicros) +
      2.0L * static_cast<long double>(owner_->getConfig().getProgressIntervalMicros()) + drain;
  if (static_cast<long double>(report.elapsed) + lag >= static_cast<long double>(client.elapsed)) {
    return;
  }
  dropServerCount("the server's last report covers " + std::to_string(report.elapsed / 1000) +
                  " ms of the " + std::to_string(client.elapsed / 1000) + " ms upload");
}

void ThreadedStage::dropServerCount(const std::string& reason) {
  if (serverCountDropped_) return;
  serverCountDropped_ = true;
  writeLog(LogWarning, __LINE__,
           "The server's upload count is not used: %s. The upload figure is the client's own "
           "measurement.",
           reason.c_str());
}

Reading ThreadedStage::finalReading(Reading reading, uint64_t uncounted, uint64_t heldByPeers) {
  if (config_.type != StageType::Download && config_.type != StageType::Upload) return reading;
  if (reading.measureMethod != Config::kMeasureMethodClient && reading.bytes == 0 &&
      reading.alternate && reading.alternate->bytes > 0) {
    dropServerCount("the server counted no bytes");
    reading = buildReading();
  }
  if (metadataCalculator_ && !serverCountDropped_) {
    // Reports since the last tick, then whether the last one covers the stage.
    watchServerReport();
    checkReportCoverage();
    if (serverCountDropped_) reading = buildReading();
  }
  // A result's speed is the one its transfer held once the ramp was over; its
  // bytes and time stay the whole stage's. What arrived at the far end (or
  // here) by the end counts, as in the samples: in the client's bytes, and in
  // the last point of the server's count, which holds what the server read.
  // One rule whichever count the result carries, and whenever the other was
  // refused: each from its own calculator's trace, final or not.
  const int64_t allowance = rampAllowance();
  auto settle = [&](Reading& r) {
    const bool client = r.measureMethod == Config::kMeasureMethodClient;
    const std::shared_ptr<ThroughputCalculator>& source =
        client ? calculator_ : metadataCalculator_;
    if (!source) return;
    SteadyRateInput input;
    input.points = source->getTrace();
    if (r.samples.empty()) r.samples = source->getSamples();
    if (client) {
      if (r.bytes > 0) r.bytes += uncounted;
      input.bytes = r.bytes;
      input.connections = gauges_->ramps(calculator_->getStartTime());
      input.rampAllowance = allowance;
    } else {
      input.bytes = r.bytes + (r.bytes > 0 ? heldByPeers : 0);
      // Of the stage's own ramps only the writes' growth shows on the server's
      // count, on its clock, which started before the client's (with the
      // first pass, before the warm-up).
      const int64_t offset = r.elapsed - calculator_->getReading().elapsed;
      for (const ConnectionRamp& c : gauges_->ramps(calculator_->getStartTime())) {
        if (c.writesGrew < 0) continue;
        ConnectionRamp writes;
        writes.writesGrew = std::max<int64_t>(c.writesGrew + offset, 0);
        input.connections.push_back(writes);
      }
    }
    input.elapsed = r.elapsed;
    r.bandwidth = steadyRate(input);
  };
  settle(reading);
  if (reading.alternate) {
    Reading other = *reading.alternate;
    settle(other);
    reading.setAlternate(other);
  }
  return reading;
}

int64_t ThreadedStage::rampAllowance() {
  const std::optional<Reading> latency = owner_->getStageResult(StageType::Latency);
  if (!latency || latency->latency <= 0) return kRampAllowanceMicros;
  return std::max(kShortestRampAllowanceMicros, kRampRoundTrips * latency->latency);
}

void ThreadedStage::scaleConnections(const Reading& r) {
  ScopedLock guard(lock_);
  if (ended_ || !scaling_.isScalingEnabled || r.progress > 0.5) return;
  // A clock that stepped back gives a negative elapsed time, which must not
  // push the next step out of reach.
  if (r.elapsed < 0) return;
  if (static_cast<uint64_t>(r.elapsed) < kScalingPeriodMicros * (scalingTicks_ + 1)) return;
  scalingTicks_ = static_cast<uint64_t>(r.elapsed / kScalingPeriodMicros);
  if (config_.type != StageType::Download && config_.type != StageType::Upload) return;

  const std::optional<Reading> latency = owner_->getStageResult(StageType::Latency);
  if (!latency || !scaler_.isActive(latency->latency)) return;
  const uint8_t target = scaler_.targetConnections(r.bandwidth, latency->latency);
  if (target <= activeConnections_) return;
  const uint8_t missing = static_cast<uint8_t>(target - activeConnections_);
  const uint8_t toAdd = std::min(scaling_.maxConnections, missing);
  for (uint8_t i = 0; i < toAdd && !ended_; ++i) addConnection(ConnectionScope::Scaled);
}

}  // namespace Quarn
