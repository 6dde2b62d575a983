// The monitor half of the threaded stage: the loop on the monitor thread, its
// tick, the combined reading and connection scaling.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "engine/measure/StageReading.h"
#include "engine/measure/UploadReportCheck.h"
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
  const std::shared_ptr<ThroughputCalculator>& reportCalculator = connections_.reportCalculator();
  // The stage may have ended between the loop's check and this tick.
  if (ended_) return;
  const bool mainStarted = calculator_->hasStarted();
  const bool metaStarted = reportCalculator && reportCalculator->hasStarted();
  if (!mainStarted && !metaStarted) return;

  std::shared_ptr<IProgressListener> listener = suiteListener();
  if (mainStarted) {
    std::shared_ptr<InvalidTimestampNotice> notice = calculator_->update(0, false);
    if (notice && listener) listener->onInvalidTimestamp(source(), *notice);
  }
  if (reportCalculator && config_.measureMethod == Config::kMeasureMethodServer) {
    if (metaStarted) {
      // Only its progress moves; its byte counts are the server's.
      reportCalculator->update(0, true);
    } else {
      // Both count from the same start.
      reportCalculator->setStartTime(calculator_->getStartTime());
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
  const std::shared_ptr<ThroughputCalculator>& reportCalculator = connections_.reportCalculator();
  Reading r = calculator_->getReading();
  r.startTime = static_cast<uint64_t>(startTime_);
  r.startWallTime = static_cast<uint64_t>(startWallTime_);
  std::optional<Reading> server;
  if (reportCalculator && !reportCheck_.refused()) {
    Reading m = reportCalculator->getReading();
    m.startTime = r.startTime;
    m.startWallTime = r.startWallTime;
    if (m.progress > 0.0) {
      std::optional<int64_t> age;
      if (clock_) age = static_cast<int64_t>(clock_->now()) - startTime_;
      judgeServerCount(
          reportCheck_.checkCount(age, m, r, sentBytes_->load(std::memory_order_relaxed)));
    }
    if (!reportCheck_.refused()) server = m;
  }
  Reading combined = combineCounts(r, server, config_.measureMethod);
  // The servers used ride on the client's count.
  if (combined.measureMethod == Config::kMeasureMethodClient && stageStats_ &&
      (stageStats_->serversChanged() || combined.isFinal())) {
    combined.servers = stageStats_->servers();
    stageStats_->setServersChanged(false);
  }
  return combined;
}

void ThreadedStage::watchServerReport() {
  const std::shared_ptr<ThroughputCalculator>& reportCalculator = connections_.reportCalculator();
  if (config_.type != StageType::Upload || !reportCalculator || reportCheck_.refused() || !clock_) {
    return;
  }
  const ConnectionSet::DeliverySample sample =
      connections_.delivery(static_cast<int64_t>(clock_->now()));
  judgeServerCount(
      reportCheck_.watch(sample.delivery, sample.known, reportCalculator->getReading()));
}

void ThreadedStage::judgeServerCount(const ReportVerdict& verdict) {
  if (verdict.refused) dropServerCount(verdict.reason);
}

void ThreadedStage::dropServerCount(const std::string& reason) {
  if (!reportCheck_.refuse(reason)) return;
  writeLog(LogWarning, __LINE__,
           "The server's upload count is not used: %s. The upload figure is the client's own "
           "measurement.",
           reason.c_str());
}

Reading ThreadedStage::finalReading(Reading reading) {
  const std::shared_ptr<ThroughputCalculator>& reportCalculator = connections_.reportCalculator();
  if (config_.type != StageType::Download && config_.type != StageType::Upload) return reading;
  // What arrived at the far end (or here) by the end counts, as in the
  // samples: in the client's bytes, and in the last point of the server's count.
  FinalCounts counts;
  counts.uncounted = gauges_->uncounted();
  counts.heldByPeers = gauges_->heldByPeers();
  const ReportVerdict nothing = UploadReportCheck::checkFinalCount(reading);
  if (nothing.refused) {
    dropServerCount(nothing.reason);
    reading = buildReading();
  }
  if (reportCalculator && !reportCheck_.refused()) {
    // Reports since the last tick, then whether the last one covers the stage.
    watchServerReport();
    if (config_.type == StageType::Upload) {
      judgeServerCount(reportCheck_.checkCoverage(reportCalculator->getReading(),
                                                  calculator_->getReading().elapsed));
    }
    if (reportCheck_.refused()) reading = buildReading();
  }
  counts.client.points = calculator_->getTrace();
  counts.client.samples = calculator_->getSamples();
  if (reportCalculator) {
    counts.server = CountTrace{reportCalculator->getTrace(), reportCalculator->getSamples()};
  }
  counts.ramps = gauges_->ramps(calculator_->getStartTime());
  counts.clientElapsed = calculator_->getReading().elapsed;
  const std::optional<Reading> latency = owner_->getStageResult(StageType::Latency);
  counts.rampAllowance =
      rampAllowance(latency ? std::optional<int64_t>(latency->latency) : std::nullopt);
  return settleCounts(reading, counts);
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
  if (target <= connections_.active()) return;
  const uint8_t missing = static_cast<uint8_t>(target - connections_.active());
  const uint8_t toAdd = std::min(scaling_.maxConnections, missing);
  for (uint8_t i = 0; i < toAdd && !ended_; ++i) act(connections_.add(ConnectionScope::Scaled));
}

}  // namespace Quarn
