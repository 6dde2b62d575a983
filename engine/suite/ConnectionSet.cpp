/*
 * Makes the stage objects of one threaded stage, runs them on their own threads and counts the
 * connections still running. Each object has a slot and a listener that passes its reports to the
 * Events receiver; completed and failed take the slot's id and answer what the report means for
 * the stage. A failed download or upload connection is replaced at once, until the calculator has
 * seen too many reconnects. begin has to come before anything is created, and after close no
 * connection is added. Nothing here takes a lock, so calls must not overlap.
 */
#include "engine/suite/ConnectionSet.h"

#include <algorithm>

#include "engine/suite/Suite.h"
#include "platform/Logger.h"

namespace Quarn {
namespace {

bool isTransfer(StageType type) { return type == StageType::Download || type == StageType::Upload; }

// The thread body of one stage object: an exception that leaves it is reported
// as the stage object's failure instead of ending the process.
class GuardedStage : public Runnable {
 public:
  // The task shares ownership of all three, so they live as long as the thread needs them.
  GuardedStage(std::shared_ptr<BaseStage> stage, std::shared_ptr<IProgressListener> reporter,
               std::shared_ptr<Suite> source)
      : stage_(std::move(stage)), reporter_(std::move(reporter)), source_(std::move(source)) {}

  // Runnable
  void run() override {
    try {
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
    // The report itself may throw, and that must not leave the thread's body either.
    try {
      reporter_->onStageFailed(source_, error);
    } catch (...) {
      writeLog(LogError, __LINE__, "%s", "A stage failure could not be reported.");
    }
  }

  const std::shared_ptr<BaseStage> stage_;
  const std::shared_ptr<IProgressListener> reporter_;
  const std::shared_ptr<Suite> source_;
};

}  // namespace

// Gives "A connection ended with an exception: " plus what(); the colon part is left out when the
// exception is of unknown type (null) or its text is empty.
Error exceptionError(const char* where, const std::exception* exception) {
  std::string message = std::string(where) + " ended with an exception";
  if (exception && exception->what()[0] != '\0') message += std::string(": ") + exception->what();
  return Error(kErrorUnknown, message);
}

// The listener of one stage object: it tells the threaded stage which slot
// reports, and reports nothing once the threaded stage is gone.
class ConnectionSet::Reporter : public IProgressListener {
 public:
  // Each callback locks the weak pointer for one call: the receiver cannot vanish midway, yet a
  // running stage thread does not keep it alive in between.
  Reporter(std::weak_ptr<Events> events, uint32_t id) : events_(std::move(events)), id_(id) {}

  // IProgressListener
  void onProgress(const std::shared_ptr<Suite>&, const Reading& reading) override {
    if (auto events = events_.lock()) events->onConnectionProgress(id_, reading);
  }
  void onStageCompleted(const std::shared_ptr<Suite>&, const Reading& reading) override {
    if (auto events = events_.lock()) events->onConnectionCompleted(id_, reading);
  }
  void onStageFailed(const std::shared_ptr<Suite>&, const Error& error) override {
    if (auto events = events_.lock()) events->onConnectionFailed(id_, error);
  }
  void onInvalidTimestamp(const std::shared_ptr<Suite>&,
                          const InvalidTimestampNotice& notice) override {
    if (auto events = events_.lock()) events->onConnectionInvalidTimestamp(notice);
  }
  void onNetworkInfo(const std::shared_ptr<Suite>&, const std::string& remoteAddress,
                     const NetworkInfo& info) override {
    if (auto events = events_.lock()) events->onConnectionNetworkInfo(remoteAddress, info);
  }
  void onServerVersion(const std::shared_ptr<Suite>&, uint32_t major, uint32_t minor,
                       uint32_t patch, const std::string& build) override {
    if (auto events = events_.lock()) events->onConnectionServerVersion(major, minor, patch, build);
  }
  void onLoadedLatency(uint32_t measurementType,
                       const EngineStats::LoadedLatency::Measurement& measurement) override {
    if (auto events = events_.lock())
      events->onConnectionLoadedLatency(measurementType, measurement);
  }

 private:
  const std::weak_ptr<Events> events_;
  const uint32_t id_;
};

ConnectionSet::ConnectionSet(Context context) : context_(std::move(context)) {}

// Listeners and requests copy these values when a stage object is made, so one made earlier would
// have no receiver.
void ConnectionSet::begin(std::weak_ptr<Events> events,
                          std::shared_ptr<EngineStats::StageStats> stats, int64_t startTime,
                          int64_t startWallTime) {
  events_ = std::move(events);
  stats_ = std::move(stats);
  startTime_ = startTime;
  startWallTime_ = startWallTime;
}

ConnectionSet::Slot* ConnectionSet::find(uint32_t id) {
  for (Slot& slot : slots_) {
    if (slot.id == id) return &slot;
  }
  return nullptr;
}

std::shared_ptr<BaseStage> ConnectionSet::createStage(
    const Config::Stage& config, const std::shared_ptr<ThroughputCalculator>& calculator,
    ConnectionScope scope, Role role, Slot& slot) {
  // The id is used up even if making the stage fails, so no two slots share one.
  slot.id = nextId_++;
  slot.role = role;
  slot.reporter = std::make_shared<Reporter>(events_, slot.id);
  StageRequest request(config);
  request.calculator = calculator;
  request.scope = scope;
  request.resolver =
      scope == ConnectionScope::Initial ? context_.initialResolver : context_.scaledResolver;
  // A companion's config carries its own type, so the type of the stage it accompanies travels
  // separately.
  request.mainStageType = context_.config.type;
  // At most one of the two casts succeeds, as pings and connections are kept in sibling classes;
  // the other pointer stays null.
  request.latencyStats = std::dynamic_pointer_cast<EngineStats::LatencyStats>(stats_);
  request.throughputStats = std::dynamic_pointer_cast<EngineStats::ThroughputStats>(stats_);
  request.startTime = startTime_;
  request.startWallTime = startWallTime_;
  request.listener = slot.reporter;
  request.sentBytes = context_.sentBytes;
  request.gauges = context_.gauges;
  return context_.stageFactory->createStage(context_.suite, request);
}

bool ConnectionSet::startThread(const Slot& slot) {
  auto task = std::make_shared<GuardedStage>(slot.stage, slot.reporter, context_.suite);
  // Qualified, because the member of the same name hides the free function.
  std::shared_ptr<IThread> thread = Quarn::startThread(*context_.suite->getThreadFactory(), task);
  return thread && thread->started();
}

ConnectionSet::Verdict ConnectionSet::add(ConnectionScope scope) {
  if (closed_ || active_ == UINT8_MAX) return {};
  Slot slot;
  Error createError;
  try {
    slot.stage = createStage(context_.config, context_.calculator, scope, Role::Connection, slot);
  } catch (const std::exception& exception) {
    createError = exceptionError("Making a connection", &exception);
  } catch (...) {
    createError = exceptionError("Making a connection", nullptr);
  }
  if (!slot.stage && !createError.isError()) return {};

  slot.running = true;
  // Counted before the thread starts, because both failure paths below go through
  // connectionFailed, which takes one off again.
  ++active_;
  context_.calculator->setConnectionCount(active_);
  if (reportCalculator_) reportCalculator_->setConnectionCount(active_);
  Verdict verdict;
  if (createError.isError()) {
    // Counted as a connection that failed at once; there is nothing to keep.
    verdict = connectionFailed(slot, createError);
  } else {
    slots_.push_back(slot);
    Slot& added = slots_.back();
    // A connection that never runs would never report: it counts as failed.
    if (!startThread(added)) {
      verdict = connectionFailed(added, Error(kErrorSystem, "Cannot start a connection thread"));
    }
  }
  // Set last, as connectionFailed returns a verdict of its own. It tells the caller that an
  // attempt was made and that stageFails already covers its failure.
  verdict.counted = true;
  return verdict;
}

// A companion leaves active_ and running alone, so it neither holds the stage open nor completes
// it, and failing to make one is only logged. A slot whose thread did not start is kept, and close
// still reaches its stage.
void ConnectionSet::startCompanion(const Config::Stage& config,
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
  slots_.push_back(slot);
  if (!startThread(slots_.back())) {
    writeLog(LogWarning, __LINE__, "Cannot start the thread of a %s stage.",
             stageTypeName(config.type).c_str());
  }
}

void ConnectionSet::startReportStream() {
  Config::Stage metadata = context_.config;
  metadata.type = StageType::Metadata;
  Suite& suite = *context_.suite;
  // A separate calculator keeps the server's counts apart from the stage's. Storing it in
  // reportCalculator_ lets add pass later connection counts on to it.
  auto calculator = std::make_shared<ThroughputCalculator>(
      suite.getThreadFactory(), suite.getSuiteClock(),
      std::make_shared<StableStop>(suite.getConfig().getDynamic().stableStop),
      metadata.maxBytesPerConnection, metadata.testDurationSeconds, metadata.minTestDurationSeconds,
      active_, StageType::Metadata, Config::kMeasureMethodServer);
  if (metadata.windowCount != 0) calculator->setWindowCount(metadata.windowCount);
  // The server counts what it read; what it holds beyond a gap arrived too.
  calculator->setUncountedSource([gauges = context_.gauges] { return gauges->heldByPeers(); });
  reportCalculator_ = calculator;
  startCompanion(metadata, calculator, Role::ReportStream);
}

void ConnectionSet::startLoadedLatency() {
  Config::Stage loaded = context_.config;
  loaded.type = StageType::LoadedLatency;
  startCompanion(loaded, context_.calculator, Role::LoadedLatency);
}

bool ConnectionSet::isRunning(uint32_t id) {
  const Slot* slot = find(id);
  return slot && slot->role == Role::Connection && slot->running;
}

bool ConnectionSet::completed(uint32_t id) {
  Slot* slot = find(id);
  // A repeated or late report finds running cleared and is not counted twice. With two running,
  // the first completion returns false and the second true.
  if (!slot || slot->role != Role::Connection || !slot->running) return false;
  slot->running = false;
  if (active_ > 0) --active_;
  return active_ == 0;
}

ConnectionSet::Verdict ConnectionSet::failed(uint32_t id, const Error& error) {
  Slot* slot = find(id);
  if (!slot) return {};
  if (slot->role != Role::Connection) {
    // The companion stops; the stage's connections go on.
    Verdict verdict;
    if (slot->role == Role::ReportStream) {
      verdict.reportStreamFailed = true;
    } else {
      error.logWarning("Loaded latency failed");
    }
    slot->stage->teardown();
    return verdict;
  }
  if (!slot->running) return {};
  return connectionFailed(*slot, error);
}

// A stored slot stays in slots_ after its failure, so delivery still counts its acknowledged bytes
// and close can tear its stage down. With four running, active_ drops to 3 and a replacement
// brings it back to 4.
ConnectionSet::Verdict ConnectionSet::connectionFailed(Slot& slot, const Error& error) {
  slot.running = false;
  if (active_ > 0) --active_;
  ThroughputCalculator& calculator = *context_.calculator;
  // Counted before the check, so this failure is included in it. Stages other than transfers fail
  // with their first failed connection.
  calculator.incrementReconnectCount();
  Verdict verdict;
  if (!isTransfer(context_.config.type) || calculator.hasTooManyReconnects()) {
    verdict.stageFails = error;
    return verdict;
  }
  writeLog(LogInfo, __LINE__, "Connection %d failed. Added connection and continuing test.",
           static_cast<int>(calculator.getReconnectCount()));
  // A replacement that fails at once leads back here, so this can recurse until one runs, none is
  // made or the reconnect limit is reached. slot is not touched afterwards, since add may append
  // to slots_.
  const Verdict replacement = add(ConnectionScope::Scaled);
  verdict.stageFails = replacement.stageFails;
  // Without a replacement nothing would be left to end the stage but time.
  if (!replacement.counted && !closed_ && active_ == 0) verdict.stageFails = error;
  return verdict;
}

UploadDelivery ConnectionSet::delivery(int64_t now) {
  UploadDelivery sample;
  sample.time = now;
  for (Slot& slot : slots_) {
    if (slot.role != Role::Connection) continue;
    if (const std::optional<Delivery> delivery = slot.stage->delivery()) {
      // The maximum keeps the count from falling. A slot that stops answering keeps its
      // acknowledged bytes but adds nothing in flight: 5000 from such a slot and 3000 with 400 in
      // flight from a live one give 8000 and 400.
      slot.acknowledged = std::max(slot.acknowledged, delivery->acknowledged);
      slot.deliveryKnown = true;
      sample.inFlight += delivery->inFlight;
      slot.peerBuffer.look(now, delivery->acknowledged, delivery->peerWindow);
    }
    if (!slot.deliveryKnown) continue;
    sample.acknowledged += slot.acknowledged;
    sample.unreadRoom += slot.peerBuffer.unreadRoom();
  }
  return sample;
}

void ConnectionSet::close(bool cancelOnly) {
  // Set first, so that add refuses a replacement from here on. Clearing running below makes later
  // completed and failed calls for connections do nothing.
  closed_ = true;
  for (Slot& slot : slots_) {
    slot.running = false;
    if (cancelOnly) {
      slot.stage->cancel();
    } else {
      slot.stage->teardown();
    }
  }
  active_ = 0;
}

}  // namespace Quarn
