#include "engine/suite/ThreadedStage.h"

#include <exception>
#include <string>

#include "engine/stages/StageDownloadTCP.h"
#include "engine/stages/StageUploadTCP.h"
#include "engine/stages/TransferSize.h"
#include "engine/suite/Suite.h"
#include "platform/Logger.h"

namespace Quarn {
namespace {

bool isTransfer(StageType type) { return type == StageType::Download || type == StageType::Upload; }

std::shared_ptr<ThroughputCalculator> stageCalculator(Suite& suite, const Config::Stage& config) {
  const Config::Suite& suiteConfig = suite.getConfig();
  auto calculator = std::make_shared<ThroughputCalculator>(
      suite.getThreadFactory(), suite.getSuiteClock(),
      std::make_shared<StableStop>(suiteConfig.getDynamic().stableStop),
      config.maxBytesPerConnection, config.testDurationSeconds, config.minTestDurationSeconds,
      config.threadCount, config.type, Config::kMeasureMethodClient);
  calculator->setAuxFlag(config.isSuperSpeedEnabled);
  if (config.windowCount != 0) calculator->setWindowCount(config.windowCount);
  return calculator;
}

const Config::Scaling& scalingOf(const Suite& suite, StageType type) {
  const Config::Dynamic& dynamic = suite.getConfig().getDynamic();
  return type == StageType::Upload ? dynamic.upload : dynamic.download;
}

}  // namespace

ThreadedStage::ThreadedStage(std::shared_ptr<Suite> suite, const Config::Stage& config,
                             std::shared_ptr<ConnectionResolver> initialResolver,
                             std::shared_ptr<ConnectionResolver> scaledResolver,
                             std::shared_ptr<EngineStats::SuiteStats> suiteStats,
                             std::shared_ptr<IStageFactory> stageFactory)
    : BaseStage(suite, config, stageCalculator(*suite, config)),
      owner_(suite),
      stageFactory_(stageFactory ? std::move(stageFactory)
                                 : std::make_shared<DefaultStageFactory>()),
      threadFactory_(suite->getThreadFactory()),
      clock_(suite->getSuiteClock()),
      lock_(threadFactory_ ? threadFactory_->createLock() : nullptr),
      connections_(ConnectionSet::Context{suite, config, calculator_, std::move(initialResolver),
                                          std::move(scaledResolver), stageFactory_, sentBytes_,
                                          gauges_}),
      monitor_(config.type, scalingOf(*suite, config.type),
               suite->getConfig().getDynamic().stableStop.isEnabled),
      reportCheck_(static_cast<int64_t>(suite->getConfig().getProgressIntervalMicros()),
                   TransferSize::kLargest),
      suiteStats_(std::move(suiteStats)) {
  if (isTransfer(config.type)) {
    calculator_->setUncountedSource([gauges = gauges_] { return gauges->uncounted(); },
                                    [gauges = gauges_] { gauges->markClockStart(); });
    calculator_->setTraceListener([gauges = gauges_] { gauges->notePoint(); });
  }
}

std::shared_ptr<IProgressListener> ThreadedStage::getProgressListener() { return suiteListener(); }

std::shared_ptr<IProgressListener> ThreadedStage::suiteListener() {
  return owner_->getProgressListener();
}

std::shared_ptr<Suite> ThreadedStage::source() { return owner_; }

void ThreadedStage::start() {
  ScopedLock guard(lock_);
  if (started_ || ended_) return;
  started_ = true;
  try {
    const auto type = static_cast<int32_t>(config_.type);
    if (suiteStats_) {
      if (config_.type == StageType::Latency) {
        stageStats_ = suiteStats_->createLatencyStats(type);
      } else if (isTransfer(config_.type)) {
        stageStats_ = suiteStats_->createThroughputStats(type);
      }
    }
    if (clock_) {
      const auto pair = clock_->getClockPair();
      startTime_ = static_cast<int64_t>(pair.first);
      startWallTime_ = static_cast<int64_t>(pair.second);
    }
    if (!threadFactory_) {
      failStage(Error(kErrorMisuse, "No thread factory to run the stage on"));
      return;
    }
    // The connection set reports through this object, for as long as it lives.
    std::shared_ptr<ThreadedStage> self = shared_from_this();
    connections_.begin(std::shared_ptr<ConnectionSet::Events>(self, this), stageStats_, startTime_,
                       startWallTime_);
    for (uint8_t i = 0; i < config_.threadCount && !ended_; ++i) {
      act(connections_.add(ConnectionScope::Initial));
    }
    if (ended_) return;
    if (connections_.active() == 0) {
      failStage(
          Error(kErrorMisuse, "No stage object for stage type " + stageTypeName(config_.type)));
      return;
    }
    if (config_.type == StageType::Upload && config_.isServerUploadEnabled) {
      connections_.startReportStream();
    }
    if (config_.type != StageType::Latency) {
      monitorThread_ = startThread(*threadFactory_, shared_from_this());
      if (!monitorThread_ || !monitorThread_->started()) {
        failStage(Error(kErrorSystem, "Cannot start the stage monitor thread"));
        return;
      }
    }
    if (owner_->getConfig().getLoadedLatency().enableTcp && isTransfer(config_.type)) {
      connections_.startLoadedLatency();
    }
  } catch (const std::exception& exception) {
    failOrLog(exceptionError("Starting the stage", &exception));
  } catch (...) {
    failOrLog(exceptionError("Starting the stage", nullptr));
  }
}

void ThreadedStage::failOrLog(const Error& error) {
  // An exception after the end (from the listener, say) has no stage left to fail.
  if (ended_) {
    error.logError("Stage already ended");
  } else {
    failStage(error);
  }
}

void ThreadedStage::act(const ConnectionSet::Verdict& verdict) {
  if (verdict.stageFails) failStage(*verdict.stageFails);
}

void ThreadedStage::onConnectionProgress(uint32_t id, const Reading& reading) {
  ScopedLock guard(lock_);
  if (ended_) return;
  // With a monitor, only its combined progress reaches the listener.
  if (monitorThread_ || !connections_.isRunning(id)) return;
  if (auto listener = suiteListener()) listener->onProgress(source(), reading);
}

void ThreadedStage::onConnectionCompleted(uint32_t id, const Reading& reading) {
  ScopedLock guard(lock_);
  if (ended_) return;
  if (!connections_.completed(id)) return;
  completeStage(isTransfer(config_.type) ? buildReading() : reading);
}

void ThreadedStage::onConnectionFailed(uint32_t id, const Error& error) {
  ScopedLock guard(lock_);
  if (ended_) return;
  const ConnectionSet::Verdict verdict = connections_.failed(id, error);
  if (verdict.reportStreamFailed) dropServerCount(error.message());
  act(verdict);
}

void ThreadedStage::onConnectionInvalidTimestamp(const InvalidTimestampNotice& notice) {
  ScopedLock guard(lock_);
  if (ended_) return;
  if (auto listener = suiteListener()) listener->onInvalidTimestamp(source(), notice);
}

void ThreadedStage::onConnectionNetworkInfo(const std::string& remoteAddress,
                                            const NetworkInfo& info) {
  ScopedLock guard(lock_);
  if (ended_) return;
  if (auto listener = suiteListener()) listener->onNetworkInfo(source(), remoteAddress, info);
}

void ThreadedStage::onConnectionServerVersion(uint32_t major, uint32_t minor, uint32_t patch,
                                              const std::string& build) {
  if (ended_) return;
  if (auto listener = suiteListener()) {
    listener->onServerVersion(source(), major, minor, patch, build);
  }
}

void ThreadedStage::onConnectionLoadedLatency(
    uint32_t measurementType, const EngineStats::LoadedLatency::Measurement& measurement) {
  if (ended_) return;
  if (auto listener = suiteListener()) listener->onLoadedLatency(measurementType, measurement);
}

bool ThreadedStage::endStage(bool cancelOnly) {
  if (ended_) return false;
  ended_ = true;
  // Companions and the packet-loss stages beside this stage stop when its
  // calculator is complete.
  calculator_->markComplete();
  if (const auto& report = connections_.reportCalculator()) report->markComplete();
  connections_.close(cancelOnly);
  return true;
}

void ThreadedStage::completeStage(const Reading& reading) {
  // Kept alive until the listener returns: the suite lets go of it below.
  std::shared_ptr<ThreadedStage> self = shared_from_this();
  if (ended_) return;
  const Reading result = finalReading(reading);
  // Data went out, yet nothing was measured: a figure of 0 would be no truth.
  if (isTransfer(config_.type) && (result.bytes == 0 || result.elapsed <= 0) &&
      (calculator_->hasStarted() || sentBytes_->load() > 0)) {
    // A failure of the transfer itself: the upload's data code, the download's own.
    const uint32_t code = config_.type == StageType::Upload ? StageUploadTCP::kDataErrorCode
                                                            : StageDownloadTCP::kErrorCode;
    failStage(Error(code, "The " + stageTypeName(config_.type) + " moved data but measured none"));
    return;
  }
  if (!endStage()) return;
  owner_->setStageResult(config_.type, result);
  owner_->onStageFinished(this);
  if (auto listener = suiteListener()) listener->onStageCompleted(source(), result);
}

void ThreadedStage::failStage(const Error& error) {
  std::shared_ptr<ThreadedStage> self = shared_from_this();
  if (!endStage()) return;
  stageError_ = error;
  owner_->onStageFinished(this);
  if (auto listener = suiteListener()) listener->onStageFailed(source(), error);
}

void ThreadedStage::teardown() {
  ScopedLock guard(lock_);
  endStage();
}

void ThreadedStage::cancel() {
  ScopedLock guard(lock_);
  endStage(true);
}

bool ThreadedStage::isFinished() {
  ScopedLock guard(lock_);
  return ended_ || (started_ && connections_.active() == 0);
}

std::shared_ptr<ThroughputCalculator> ThreadedStage::getMetadataCalculator() {
  ScopedLock guard(lock_);
  return connections_.reportCalculator();
}

uint8_t ThreadedStage::getActiveConnections() {
  ScopedLock guard(lock_);
  return connections_.active();
}

Error ThreadedStage::getStageError() {
  ScopedLock guard(lock_);
  return stageError_;
}

}  // namespace Quarn
