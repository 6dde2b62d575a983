// The threaded stage's side of its monitor: what the monitor asks of it (the
// counts brought up to now, the combined reading, the end, a scaled
// connection), the check of the server's upload count it holds each report to,
// and the reading the stage completes with.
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
    monitor_.run(*this, *timer);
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
  monitor_.tick(*this);
}

void ThreadedStage::scaleConnections(const Reading& r) {
  ScopedLock guard(lock_);
  monitor_.scale(*this, r);
}

bool ThreadedStage::advanceCounts() {
  const std::shared_ptr<ThroughputCalculator>& reportCalculator = connections_.reportCalculator();
  const bool mainStarted = calculator_->hasStarted();
  const bool metaStarted = reportCalculator && reportCalculator->hasStarted();
  if (!mainStarted && !metaStarted) return false;
  if (mainStarted) {
    std::shared_ptr<InvalidTimestampNotice> notice = calculator_->update(0, false);
    if (notice) {
      if (auto listener = suiteListener()) listener->onInvalidTimestamp(source(), *notice);
    }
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
  return true;
}

void ThreadedStage::reportProgress(const Reading& reading) {
  if (auto listener = suiteListener()) listener->onProgress(source(), reading);
}

std::optional<int64_t> ThreadedStage::idleLatency() {
  const std::optional<Reading> latency = owner_->getStageResult(StageType::Latency);
  if (!latency) return std::nullopt;
  return latency->latency;
}

bool ThreadedStage::addScaledConnection() {
  act(connections_.add(ConnectionScope::Scaled));
  return !ended_;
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
  const UploadDelivery delivery = connections_.delivery(static_cast<int64_t>(clock_->now()));
  judgeServerCount(reportCheck_.watch(delivery, reportCalculator->getReading()));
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
  counts.rampAllowance = rampAllowance(idleLatency());
  return settleCounts(reading, counts);
}

}  // namespace Quarn
