/*
 * Runs one configured stage as a set of connections, each a stage object on its own thread.
 * start() fills a slot per connection; each object reports through a Reporter carrying the slot's
 * id, which leads to the onConnection methods here. The stage completes when its count of active
 * connections reaches zero, and a failed transfer connection is replaced until there have been too
 * many reconnects. completeStage, failStage and teardown pass through endStage, whose ended_ flag
 * lets only the first of them take effect. Companion stages for metadata and loaded latency have
 * slots too but are not counted.
 */
#include "engine/suite/ThreadedStage.h"

#include <exception>
#include <string>

#include "engine/stages/StageDownloadTCP.h"
#include "engine/stages/StageUploadTCP.h"
#include "engine/suite/Suite.h"
#include "platform/Logger.h"

namespace Quarn {
namespace {

// Separates stages that move bulk data from the rest. Only transfers replace failed connections,
// finish with a combined reading and use the byte gauges.
bool isTransfer(StageType type) { return type == StageType::Download || type == StageType::Upload; }

// A free function because it runs in the constructor's initialiser list, before the members of the
// stage exist.
std::shared_ptr<ThroughputCalculator> stageCalculator(Suite& suite, const Config::Stage& config) {
  const Config::Suite& suiteConfig = suite.getConfig();
  auto calculator = std::make_shared<ThroughputCalculator>(
      suite.getThreadFactory(), suite.getSuiteClock(),
      std::make_shared<StableStop>(suiteConfig.getDynamic().stableStop),
      config.maxBytesPerConnection, config.testDurationSeconds, config.minTestDurationSeconds,
      config.threadCount, config.type, Config::kMeasureMethodClient);
  calculator->setAuxFlag(config.isSuperSpeedEnabled);
  // 0 means not configured and leaves the calculator's own window count in place.
  if (config.windowCount != 0) calculator->setWindowCount(config.windowCount);
  return calculator;
}

// Every type but Upload gets the download settings, latency stages included.
const Config::Scaling& scalingOf(const Suite& suite, StageType type) {
  const Config::Dynamic& dynamic = suite.getConfig().getDynamic();
  return type == StageType::Upload ? dynamic.upload : dynamic.download;
}

// What an exception on an engine thread becomes: a failure of its stage.
Error exceptionError(const char* where, const std::exception* exception) {
  // Gives, for example, "A connection ended with an exception: timeout". The suffix is left out
  // when the thrown object was no std::exception or its text is empty.
  std::string message = std::string(where) + " ended with an exception";
  if (exception && exception->what()[0] != '\0') message += std::string(": ") + exception->what();
  return Error(kErrorUnknown, message);
}

}  // namespace

// The listener of one stage object: it tells the threaded stage which slot
// reports, and reports nothing once the threaded stage is gone.
class ThreadedStage::Reporter : public IProgressListener {
 public:
  Reporter(std::weak_ptr<ThreadedStage> owner, uint32_t id) : owner_(std::move(owner)), id_(id) {}

  // IProgressListener
  void onProgress(const std::shared_ptr<Suite>&, const Reading& reading) override {
    // The locked pointer keeps the threaded stage alive for the length of the call, even if the
    // call itself makes the suite let go of it.
    if (auto owner = owner_.lock()) owner->onConnectionProgress(id_, reading);
  }
  void onStageCompleted(const std::shared_ptr<Suite>&, const Reading& reading) override {
    if (auto owner = owner_.lock()) owner->onConnectionCompleted(id_, reading);
  }
  void onStageFailed(const std::shared_ptr<Suite>&, const Error& error) override {
    if (auto owner = owner_.lock()) owner->onConnectionFailed(id_, error);
  }
  void onInvalidTimestamp(const std::shared_ptr<Suite>&,
                          const InvalidTimestampNotice& notice) override {
    // This and the notices below concern the stage as a whole, so they are passed on without the
    // slot id.
    if (auto owner = owner_.lock()) owner->onConnectionInvalidTimestamp(notice);
  }
  void onNetworkInfo(const std::shared_ptr<Suite>&, const std::string& remoteAddress,
                     const NetworkInfo& info) override {
    if (auto owner = owner_.lock()) owner->onConnectionNetworkInfo(remoteAddress, info);
  }
  void onServerVersion(const std::shared_ptr<Suite>&, uint32_t major, uint32_t minor,
                       uint32_t patch, const std::string& build) override {
    if (auto owner = owner_.lock()) owner->onConnectionServerVersion(major, minor, patch, build);
  }
  void onLoadedLatency(uint32_t measurementType,
                       const EngineStats::LoadedLatency::Measurement& measurement) override {
    if (auto owner = owner_.lock()) owner->onConnectionLoadedLatency(measurementType, measurement);
  }

 private:
  // Weak because the threaded stage's slots hold this reporter; a shared pointer back would make a
  // cycle and neither would be freed.
  const std::weak_ptr<ThreadedStage> owner_;
  const uint32_t id_;
};

namespace {

// The thread body of one stage object: an exception that leaves it is reported
// as the stage object's failure instead of ending the process.
class GuardedStage : public Runnable {
 public:
  GuardedStage(std::shared_ptr<BaseStage> stage, std::shared_ptr<IProgressListener> reporter,
               std::shared_ptr<Suite> source)
      : stage_(std::move(stage)), reporter_(std::move(reporter)), source_(std::move(source)) {}

  // Runnable
  void run() override {
    try {
      // If the object has already reported its end when it throws, its slot is no longer running
      // and the failure reported below is ignored.
      stage_->run();
    } catch (const std::exception& exception) {
      report(exceptionError("A connection", &exception));
    } catch (...) {
      report(exceptionError("A connection", nullptr));
    }
  }

 private:
  void report(const Error& error) {
    error.logWarning("Connection");
    // Reporting can reach the suite's listener, which may throw as well. An exception leaving the
    // thread body would end the process, so it stops here with a log line.
    try {
      reporter_->onStageFailed(source_, error);
    } catch (...) {
      writeLog(LogError, __LINE__, "%s", "A stage failure could not be reported.");
    }
  }

  const std::shared_ptr<BaseStage> stage_;
  const std::shared_ptr<IProgressListener> reporter_;
  // Holds the suite for as long as the thread's task exists.
  const std::shared_ptr<Suite> source_;
};

}  // namespace

// `suite` is copied and not moved into owner_, because the initialisers after it still read from
// the pointer.
ThreadedStage::ThreadedStage(std::shared_ptr<Suite> suite, const Config::Stage& config,
                             std::shared_ptr<ConnectionResolver> initialResolver,
                             std::shared_ptr<ConnectionResolver> scaledResolver,
                             std::shared_ptr<EngineStats::SuiteStats> suiteStats,
                             std::shared_ptr<IStageFactory> stageFactory)
    : BaseStage(suite, config, stageCalculator(*suite, config)),
      owner_(suite),
      initialResolver_(std::move(initialResolver)),
      scaledResolver_(std::move(scaledResolver)),
      stageFactory_(stageFactory ? std::move(stageFactory)
                                 : std::make_shared<DefaultStageFactory>()),
      threadFactory_(suite->getThreadFactory()),
      clock_(suite->getSuiteClock()),
      lock_(threadFactory_ ? threadFactory_->createLock() : nullptr),
      stableStopEnabled_(suite->getConfig().getDynamic().stableStop.isEnabled),
      scaling_(scalingOf(*suite, config.type)),
      scaler_(scaling_),
      suiteStats_(std::move(suiteStats)) {
  // The callbacks hold the gauges and not `this`: the calculator is shared with others and may
  // outlive the stage.
  if (isTransfer(config.type)) {
    calculator_->setUncountedSource([gauges = gauges_] { return gauges->uncounted(); },
                                    [gauges = gauges_] { gauges->markClockStart(); });
    calculator_->setTraceListener([gauges = gauges_] { gauges->notePoint(); });
  }
}

std::shared_ptr<IProgressListener> ThreadedStage::getProgressListener() { return suiteListener(); }

std::shared_ptr<IProgressListener> ThreadedStage::suiteListener() {
  // Asked for at each report and not kept; the suite reads it atomically, so this takes no suite
  // lock while the stage's lock is held.
  return owner_->getProgressListener();
}

std::shared_ptr<Suite> ThreadedStage::source() { return owner_; }

// Holds the stage's lock to the end, so a connection that completes or fails at once waits in its
// onConnection call until the setup is done. The statistics record and start times come before the
// first connection because createStage copies them into each request.
void ThreadedStage::start() {
  ScopedLock guard(lock_);
  // A second call does nothing, nor does a start after the stage was torn down or cancelled.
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
    // ended_ is checked in each round because a connection that fails at once can fail the whole
    // stage inside addConnection.
    for (uint8_t i = 0; i < config_.threadCount && !ended_; ++i) {
      addConnection(ConnectionScope::Initial);
    }
    if (ended_) return;
    // Reached when the factory returned no object for this stage type: addConnection then adds
    // nothing and raises no error.
    if (activeConnections_ == 0) {
      failStage(
          Error(kErrorMisuse, "No stage object for stage type " + stageTypeName(config_.type)));
      return;
    }
    // Has to follow the connections, since the metadata calculator is given the number of them now
    // active.
    if (config_.type == StageType::Upload && config_.isServerUploadEnabled) startMetadataStage();
    // A latency stage runs without a monitor, so its connection's own progress goes straight to
    // the listener in onConnectionProgress.
    if (config_.type != StageType::Latency) {
      monitorThread_ = startThread(*threadFactory_, shared_from_this());
      if (!monitorThread_ || !monitorThread_->started()) {
        failStage(Error(kErrorSystem, "Cannot start the stage monitor thread"));
        return;
      }
    }
    if (owner_->getConfig().getLoadedLatency().enableTcp && isTransfer(config_.type)) {
      startLoadedLatencyStage();
    }
  } catch (const std::exception& exception) {
    // The exception is turned into a stage failure here, so the suite and its listener still learn
    // of the end.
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

// A slot stays listed after its connection has stopped, so callers that care also check `running`.
ThreadedStage::Slot* ThreadedStage::findSlot(uint32_t id) {
  for (Slot& slot : connections_) {
    if (slot.id == id) return &slot;
  }
  return nullptr;
}

std::shared_ptr<BaseStage> ThreadedStage::createStage(
    const Config::Stage& config, const std::shared_ptr<ThroughputCalculator>& calculator,
    ConnectionScope scope, Role role, Slot& slot) {
  // The slot gets its id and reporter before the factory is called, as the request needs the
  // listener. Each attempt uses up an id, so a replacement is never confused with the connection
  // it replaces.
  slot.id = nextSlotId_++;
  slot.role = role;
  slot.reporter = std::make_shared<Reporter>(weak_from_this(), slot.id);
  StageRequest request(config);
  request.calculator = calculator;
  request.scope = scope;
  request.resolver = scope == ConnectionScope::Initial ? initialResolver_ : scaledResolver_;
  // The type of this stage, even when `config` is a companion's with its own type.
  request.mainStageType = config_.type;
  // The cast gives an empty pointer when the record is of another kind or there is none, so the
  // object receives only the record that fits.
  request.latencyStats = std::dynamic_pointer_cast<EngineStats::LatencyStats>(stageStats_);
  request.throughputStats = std::dynamic_pointer_cast<EngineStats::ThroughputStats>(stageStats_);
  request.startTime = startTime_;
  request.startWallTime = startWallTime_;
  request.listener = slot.reporter;
  request.sentBytes = sentBytes_;
  request.gauges = gauges_;
  return stageFactory_->createStage(owner_, request);
}

// Returns true when a connection was counted, even if it failed at once, since connectionFailed
// has then dealt with it. False means nothing was added: the stage is over, the count is full or
// the factory has no object for the type.
bool ThreadedStage::addConnection(ConnectionScope scope) {
  // At 255 one more would wrap the 8-bit count to 0, which reads as all connections being done.
  if (ended_ || activeConnections_ == UINT8_MAX) return false;
  Slot slot;
  Error createError;
  try {
    slot.stage = createStage(config_, calculator_, scope, Role::Connection, slot);
  } catch (const std::exception& exception) {
    createError = exceptionError("Making a connection", &exception);
  } catch (...) {
    createError = exceptionError("Making a connection", nullptr);
  }
  // No object and no error means the factory does not serve this stage type, which is not a
  // connection failure.
  if (!slot.stage && !createError.isError()) return false;

  // Counted before any failure is handled, because connectionFailed takes one off again. It may
  // also call back into addConnection; repeated failures end that recursion once the calculator
  // reports too many reconnects.
  slot.running = true;
  ++activeConnections_;
  calculator_->setConnectionCount(activeConnections_);
  if (metadataCalculator_) metadataCalculator_->setConnectionCount(activeConnections_);
  if (createError.isError()) {
    // Counted as a connection that failed at once; there is nothing to keep.
    connectionFailed(slot, createError);
    return true;
  }
  // Listed before its thread starts, so that the first report finds the slot.
  connections_.push_back(slot);
  Slot& added = connections_.back();

  auto task = std::make_shared<GuardedStage>(added.stage, added.reporter, owner_);
  std::shared_ptr<IThread> thread = startThread(*threadFactory_, task);
  // A connection that never runs would never report: it counts as failed.
  if (!thread || !thread->started()) {
    connectionFailed(added, Error(kErrorSystem, "Cannot start a connection thread"));
  }
  return true;
}

// Starts a helper beside the connections. It never enters activeConnections_, so the stage neither
// waits for it nor fails with it, and problems here are only logged. Its slot is listed so that
// ending the stage stops it too.
void ThreadedStage::startCompanion(const Config::Stage& config,
                                   const std::shared_ptr<ThroughputCalculator>& calculator,
                                   Role role) {
  Slot slot;
  try {
    slot.stage = createStage(config, calculator, ConnectionScope::Initial, role, slot);
  } catch (const std::exception& exception) {
    exceptionError("Making a companion stage", &exception).logWarning("Companion stage");
    return;
  }
  if (!slot.stage) return;
  connections_.push_back(slot);
  auto task = std::make_shared<GuardedStage>(slot.stage, slot.reporter, owner_);
  std::shared_ptr<IThread> thread = startThread(*threadFactory_, task);
  if (!thread || !thread->started()) {
    writeLog(LogWarning, __LINE__, "Cannot start the thread of a %s stage.",
             stageTypeName(config.type).c_str());
  }
}

void ThreadedStage::startMetadataStage() {
  Config::Stage metadata = config_;
  metadata.type = StageType::Metadata;
  // A calculator of its own keeps the server's counts apart from the client's; it measures by the
  // server method and starts from the connections really active, not the configured thread count.
  auto calculator = std::make_shared<ThroughputCalculator>(
      threadFactory_, clock_,
      std::make_shared<StableStop>(owner_->getConfig().getDynamic().stableStop),
      metadata.maxBytesPerConnection, metadata.testDurationSeconds, metadata.minTestDurationSeconds,
      activeConnections_, StageType::Metadata, Config::kMeasureMethodServer);
  if (metadata.windowCount != 0) calculator->setWindowCount(metadata.windowCount);
  // The server counts what it read; what it holds beyond a gap arrived too.
  calculator->setUncountedSource([gauges = gauges_] { return gauges->heldByPeers(); });
  // Set before the companion starts, so that addConnection and endStage reach this calculator from
  // then on.
  metadataCalculator_ = calculator;
  startCompanion(metadata, calculator, Role::Metadata);
}

void ThreadedStage::startLoadedLatencyStage() {
  // Copies the stage's settings and changes only the type. Unlike the metadata stage it is given
  // the main calculator, and so ends with it.
  Config::Stage loaded = config_;
  loaded.type = StageType::LoadedLatency;
  startCompanion(loaded, calculator_, Role::LoadedLatency);
}

void ThreadedStage::onConnectionProgress(uint32_t id, const Reading& reading) {
  ScopedLock guard(lock_);
  if (ended_) return;
  // With a monitor, only its combined progress reaches the listener.
  if (monitorThread_) return;
  // With no monitor, progress is passed on only for a connection still counted; companions and
  // stopped slots are ignored.
  Slot* slot = findSlot(id);
  if (!slot || slot->role != Role::Connection || !slot->running) return;
  if (auto listener = suiteListener()) listener->onProgress(source(), reading);
}

void ThreadedStage::onConnectionCompleted(uint32_t id, const Reading& reading) {
  ScopedLock guard(lock_);
  if (ended_) return;
  Slot* slot = findSlot(id);
  // A companion's completion is not the stage's.
  if (!slot || slot->role != Role::Connection || !slot->running) return;
  // Cleared so that a second report from the same connection cannot lower the count twice.
  slot->running = false;
  if (activeConnections_ > 0) --activeConnections_;
  // With three connections the first two completions leave 2 and 1 and return here; the third
  // leaves 0 and completes the stage.
  if (activeConnections_ != 0) return;
  // A transfer needs the reading combined over its connections, while another stage takes the
  // reading of the connection that finished last.
  completeStage(isTransfer(config_.type) ? buildReading() : reading);
}

void ThreadedStage::onConnectionFailed(uint32_t id, const Error& error) {
  ScopedLock guard(lock_);
  if (ended_) return;
  Slot* slot = findSlot(id);
  if (!slot) return;
  if (slot->role != Role::Connection) {
    // The companion stops; the stage's connections go on.
    if (slot->role == Role::Metadata) {
      dropServerCount(error.message());
    } else {
      error.logWarning("Loaded latency failed");
    }
    // There is always an object to tear down: slots without one are never added to connections_.
    slot->stage->teardown();
    return;
  }
  // A connection that already completed or failed may still throw or report again; it must not be
  // counted or replaced twice.
  if (!slot->running) return;
  connectionFailed(*slot, error);
}

// Takes the failed connection off the count, then either fails the stage or adds a replacement.
// For a transfer with one connection the count goes 1, 0 and back to 1, and the stage goes on.
// `slot` is not used after addConnection, which appends to connections_.
void ThreadedStage::connectionFailed(Slot& slot, const Error& error) {
  slot.running = false;
  if (activeConnections_ > 0) --activeConnections_;
  calculator_->incrementReconnectCount();
  // Any stage other than a transfer ends with its first failed connection.
  if (!isTransfer(config_.type) || calculator_->hasTooManyReconnects()) {
    failStage(error);
    return;
  }
  writeLog(LogInfo, __LINE__, "Connection %d failed. Added connection and continuing test.",
           static_cast<int>(calculator_->getReconnectCount()));
  // Without a replacement nothing would be left to end the stage but time.
  if (!addConnection(ConnectionScope::Scaled) && !ended_ && activeConnections_ == 0) {
    // Reached only when no replacement could be added and no other connection remains; with others
    // active the stage carries on with fewer.
    failStage(error);
  }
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

// Returns true to the first caller only, and that caller does the reporting. It expects the
// stage's lock to be held.
bool ThreadedStage::endStage() {
  if (ended_) return false;
  // Set before the teardown, so that reports arriving because of it find the stage over and are
  // dropped.
  ended_ = true;
  // Companions and the packet-loss stages beside this stage stop when its
  // calculator is complete.
  calculator_->markComplete();
  if (metadataCalculator_) metadataCalculator_->markComplete();
  teardownConnections(false);
  activeConnections_ = 0;
  return true;
}

void ThreadedStage::teardownConnections(bool cancelOnly) {
  for (Slot& slot : connections_) {
    // Cleared for connections and companions alike, before the object is stopped.
    slot.running = false;
    if (cancelOnly) {
      slot.stage->cancel();
    } else {
      slot.stage->teardown();
    }
  }
}

void ThreadedStage::completeStage(const Reading& reading) {
  // Kept alive until the listener returns: the suite lets go of it below.
  std::shared_ptr<ThreadedStage> self = shared_from_this();
  if (ended_) return;
  const Reading result = finalReading(reading, isTransfer(config_.type) ? gauges_->uncounted() : 0,
                                      isTransfer(config_.type) ? gauges_->heldByPeers() : 0);
  // Data went out, yet nothing was measured: a figure of 0 would be no truth.
  if (isTransfer(config_.type) && (result.bytes == 0 || result.elapsed <= 0) &&
      (calculator_->hasStarted() || sentBytes_->load() > 0)) {
    // A failure of the transfer itself: the upload's data code, the download's own.
    const uint32_t code = config_.type == StageType::Upload ? StageUploadTCP::kDataErrorCode
                                                            : StageDownloadTCP::kErrorCode;
    // Happens, for example, when 65536 bytes were sent but the result shows 0 bytes. A transfer
    // that never started and sent nothing skips this and completes with its zero reading. endStage
    // has not run yet, so failStage can still end the stage.
    failStage(Error(code, "The " + stageTypeName(config_.type) + " moved data but measured none"));
    return;
  }
  if (!endStage()) return;
  // The order matters to the listener: when it is called the result can be read from the suite and
  // the suite no longer has this stage as current, so it may start the next one from within the
  // call. The stage's lock is still held then.
  owner_->setStageResult(config_.type, result);
  owner_->onStageFinished(this);
  if (auto listener = suiteListener()) listener->onStageCompleted(source(), result);
}

// Stores no result in the suite, so an earlier reading of the same type stays as it was. Called
// after the stage has ended, it changes nothing.
void ThreadedStage::failStage(const Error& error) {
  // onStageFinished may drop the suite's reference, and the listener call after it still uses this
  // object.
  std::shared_ptr<ThreadedStage> self = shared_from_this();
  if (!endStage()) return;
  stageError_ = error;
  owner_->onStageFinished(this);
  if (auto listener = suiteListener()) listener->onStageFailed(source(), error);
}

// Ends the stage silently: neither the suite nor the listener is told, which is what
// cancelCurrentStage relies on.
void ThreadedStage::teardown() {
  ScopedLock guard(lock_);
  endStage();
}

// Follows the steps of endStage but calls cancel() on the stage objects in place of teardown(),
// and likewise reports nothing.
void ThreadedStage::cancel() {
  ScopedLock guard(lock_);
  if (ended_) return;
  ended_ = true;
  calculator_->markComplete();
  if (metadataCalculator_) metadataCalculator_->markComplete();
  teardownConnections(true);
  activeConnections_ = 0;
}

bool ThreadedStage::isFinished() {
  ScopedLock guard(lock_);
  // The count is also 0 before start(), so started_ tells a stage not yet begun from one whose
  // connections are all done.
  return ended_ || (started_ && activeConnections_ == 0);
}

std::shared_ptr<ThroughputCalculator> ThreadedStage::getMetadataCalculator() {
  ScopedLock guard(lock_);
  // Empty unless this is an upload stage with server upload enabled that got as far as starting
  // its metadata companion.
  return metadataCalculator_;
}

uint8_t ThreadedStage::getActiveConnections() {
  ScopedLock guard(lock_);
  return activeConnections_;
}

Error ThreadedStage::getStageError() {
  ScopedLock guard(lock_);
  // Holds a default Error until failStage sets it; completion, teardown and cancel leave it alone.
  return stageError_;
}

}  // namespace Quarn
