/*
 * Runs a test's stages in turn and owns what they share. startNextStage builds the resolvers and
 * the threaded stage under the suite lock, then starts the stage outside it. The ending stage
 * calls back with its own lock held: setStageResult stores its reading, onStageFinished drops the
 * suite's reference, and the progress listener may then call startNextStage again. nextStageIndex_
 * names the stage to start next, so the current or last started one is at that index minus one.
 * Some methods call others that take the suite lock while already holding it, so the lock has to
 * be re-entrant.
 */
#include "engine/suite/Suite.h"

#include <algorithm>
#include <exception>
#include <string>

#include "engine/suite/ThreadedStage.h"
#include "platform/AcceleratorDevice.h"
#include "platform/KernelAccelerator.h"
#include "platform/Logger.h"

namespace Quarn {
namespace {

// What nextStageIndex_ - 1 wraps to while nextStageIndex_ is still 0, in unsigned 32-bit
// arithmetic.
constexpr uint32_t kNoStage = UINT32_MAX;

// Decides at construction whether the payload pool is filled; one upload stage anywhere in the
// list is enough.
bool hasUploadStage(const Config::Suite& config) {
  const std::vector<Config::Stage>& stages = config.getStages();
  return std::any_of(stages.begin(), stages.end(),
                     [](const Config::Stage& stage) { return stage.type == StageType::Upload; });
}

}  // namespace

// The parameters are moved from in the initialiser list, so later initialisers read the members
// instead. This relies on the header declaring config_, socketFactory_ and threadFactory_ before
// resolverCache_ and suiteStats_, because members are initialised in declaration order.
Suite::Suite(const Config::Suite& config, std::shared_ptr<ISocketFactory> socketFactory,
             std::shared_ptr<SuiteClock> suiteClock, std::shared_ptr<IThreadFactory> threadFactory,
             std::shared_ptr<IStageFactory> stageFactory,
             std::shared_ptr<IAcceleratorDevice> acceleratorDevice)
    : config_(config),
      socketFactory_(std::move(socketFactory)),
      suiteClock_(std::move(suiteClock)),
      threadFactory_(std::move(threadFactory)),
      stageFactory_(stageFactory ? std::move(stageFactory)
                                 : std::make_shared<DefaultStageFactory>()),
      resolverCache_(std::make_shared<ResolverCache>(threadFactory_, socketFactory_,
                                                     config_.getSourceBinding())),
      suiteStats_(std::make_shared<EngineStats::SuiteStats>(threadFactory_)),
      random_(std::mt19937::default_seed) {
  if (hasUploadStage(config_)) randomBytes_.emplace(kRandomBytesSize, seedValue(), threadFactory_);
  // Replaces the fixed default seed. It has to come before the cipher is configured below, because
  // nextRotationShift draws from random_.
  random_.seed(seedValue());
  if (threadFactory_) lock_ = threadFactory_->createLock();
  if (threadFactory_ && suiteClock_) {
    commandEncryptor_ = std::make_shared<CommandEncryptor>(
        nullptr, threadFactory_, static_cast<uint32_t>(suiteClock_->now()));
    // The cipher starts with AES off and only the rotation shift set; enableCommandEncryption
    // switches AES on later.
    commandEncryptor_->configure(false, nextRotationShift());
  }
  acceleratorDevice_ = std::move(acceleratorDevice);
  if (!acceleratorDevice_) return;
  // The device is opened only to learn whether the module answers, and is closed again at once. A
  // result of 0 or less counts as absent and leaves the flag false.
  const int device = KernelAccelerator::openDevice(*acceleratorDevice_);
  if (device > 0) {
    writeLog(LogInfo, __LINE__, "Detected kernel accelerator module.");
    kernelAcceleratorPresent_ = true;
    acceleratorDevice_->close(device);
  }
}

std::shared_ptr<Suite> Suite::createFromContext(const EngineContext& context,
                                                const Config::Suite* config,
                                                std::shared_ptr<IStageFactory> stageFactory) {
  const Config::Suite suiteConfig = config ? *config : context.makeSuiteConfig();
  // make_shared is required here: startNextStage calls shared_from_this, which throws for an
  // object that no shared pointer owns.
  return std::make_shared<Suite>(suiteConfig, context.getSocketFactory(), context.getSuiteClock(),
                                 context.getThreadFactory(), std::move(stageFactory),
                                 context.getAcceleratorDevice());
}

uint32_t Suite::seedValue() const {
  // With no clock to read, the seed comes from the system's random source.
  if (!suiteClock_) return std::random_device{}();
  // The system clock's reading is divided by 1000000 to get whole seconds; without a system clock
  // this part is 0 and the suite clock alone gives the seed.
  const uint64_t wallSeconds =
      suiteClock_->getSystemClock() ? suiteClock_->getSystemClock()->now() / 1000000u : 0u;
  // The sum is made in 64 bits and cut to its low 32 bits, so 4294967296 + 5 gives the seed 5.
  return static_cast<uint32_t>(wallSeconds + suiteClock_->now());
}

void Suite::setProgressListener(std::shared_ptr<IProgressListener> listener) {
  // The atomic exchange lets stage threads fetch the listener without the suite lock, even while
  // they hold their own stage's lock.
  std::atomic_store(&progressListener_, std::move(listener));
}

std::shared_ptr<IProgressListener> Suite::getProgressListener() {
  return std::atomic_load(&progressListener_);
}

// Gives an empty pointer instead of throwing when no shared pointer owns the suite any more.
std::shared_ptr<Suite> Suite::getListenerSource() { return weak_from_this().lock(); }

void Suite::startNextStage() {
  std::shared_ptr<ThreadedStage> stage;
  std::shared_ptr<PacketLossSuiteOperation> packetLoss;
  Config::Stage stageConfig(StageType::None);
  Error failure;
  {
    ScopedLock guard(lock_);
    const std::vector<Config::Stage>& stages = config_.getStages();
    if (nextStageIndex_ >= stages.size()) return;
    stageConfig = stages[nextStageIndex_];
    const std::vector<Config::Server>& servers = config_.getServers();
    try {
      // Made once, at the first stage. If building that stage then fails, the operation is kept
      // and a further attempt reuses it; cancelling the first stage drops it and steps the index
      // back to 0, so the next start makes a new one.
      if (nextStageIndex_ == 0 && !packetLossOperation_) {
        packetLossOperation_ = stageFactory_->createPacketLossOperation(
            shared_from_this(), config_.getPacketLoss(),
            createConnectionResolver(servers, stageConfig, ConnectionScope::Initial));
      }
      // Both scopes are resolved before the stage exists, so a missing or circular Scaled strategy
      // fails the stage here and not midway, when the first replacement connection is wanted.
      auto initial = createConnectionResolver(servers, stageConfig, ConnectionScope::Initial);
      auto scaled = createConnectionResolver(servers, stageConfig, ConnectionScope::Scaled);
      stage = std::make_shared<ThreadedStage>(shared_from_this(), stageConfig, initial, scaled,
                                              suiteStats_, stageFactory_);
    } catch (const std::exception& exception) {
      // Leaves `stage` empty, which is what the code below the lock uses to tell failure from
      // success. The index has not moved, so another call tries the same stage again.
      failure = Error(kErrorMisuse, exception.what());
    }
    // The current stage and the index change together under the lock, so other threads see both or
    // neither. The number logged counts from one: the first stage logs 1 while
    // getCurrentStageIndex returns 0.
    if (stage) {
      currentStage_ = stage;
      packetLoss = packetLossOperation_;
      ++nextStageIndex_;
      writeLog(LogInfo, __LINE__, "Starting stage %d of type %d", static_cast<int>(nextStageIndex_),
               static_cast<int>(stageConfig.type));
    }
  }
  if (!stage) {
    // Raised on an engine thread, the error would end the process: it is the
    // stage's failure instead.
    failure.logError("Cannot start stage");
    // Called after the lock is released, so the listener is free to call back into the suite.
    if (auto listener = getProgressListener()) {
      listener->onStageFailed(getListenerSource(), failure);
    }
    return;
  }
  // Outside the suite lock: the operation takes its own lock and starts its
  // stages beside this one; the stage takes its own lock, and its connections
  // may call back into the suite at once.
  if (packetLoss) packetLoss->onStageStarted(stageConfig, stage->getThroughputCalculator());
  // The local pointer keeps the stage alive even if it ends during this call and the suite lets go
  // of it.
  stage->start();
}

std::shared_ptr<PacketLossSuiteOperation> Suite::getPacketLossOperation() {
  ScopedLock guard(lock_);
  return packetLossOperation_;
}

uint32_t Suite::getCurrentStageIndex() {
  ScopedLock guard(lock_);
  return nextStageIndex_ - 1;
}

StageType Suite::getCurrentStageType() {
  ScopedLock guard(lock_);
  // The index does not move when a stage ends, so the type of a finished stage is still returned
  // until the next one starts.
  const uint32_t index = nextStageIndex_ - 1;
  if (index == kNoStage || index >= config_.getStages().size()) return StageType::None;
  return config_.getStages()[index].type;
}

std::shared_ptr<ThreadedStage> Suite::getCurrentStage() {
  ScopedLock guard(lock_);
  return currentStage_;
}

void Suite::setStageResult(StageType type, const Reading& reading) {
  ScopedLock guard(lock_);
  stageResults_[static_cast<int32_t>(type)] = reading;
}

// Holding the lock over both calls keeps the current stage from changing between reading its type
// and storing the reading. Both calls take the lock again.
void Suite::setStageResult(const Reading& reading) {
  ScopedLock guard(lock_);
  setStageResult(getCurrentStageType(), reading);
}

std::optional<Reading> Suite::getStageResult(StageType type) {
  ScopedLock guard(lock_);
  auto found = stageResults_.find(static_cast<int32_t>(type));
  if (found == stageResults_.end()) return std::nullopt;
  return found->second;
}

// Takes the stage out under the lock and tears it down afterwards: teardown takes the stage's
// lock, and a stage thread may hold that lock while it waits for the suite's. When no stage is
// current, the index stays where it is.
void Suite::cancelCurrentStage() {
  std::shared_ptr<ThreadedStage> stage;
  std::shared_ptr<PacketLossSuiteOperation> packetLoss;
  uint32_t index = 0;
  {
    ScopedLock guard(lock_);
    if (!currentStage_) return;
    stage = std::move(currentStage_);
    currentStage_.reset();
    // With the second stage running the index goes from 2 to 1, so the next start picks stages[1],
    // the same stage, again.
    index = --nextStageIndex_;
    // The operation goes with the cancelled stage (released outside the lock).
    packetLoss = std::move(packetLossOperation_);
    packetLossOperation_.reset();
  }
  stage->teardown();
  writeLog(LogInfo, __LINE__, "Stage %d cancelled", static_cast<int>(index));
}

// Called with the stage's lock held. `stage` is only compared by address; the caller keeps the
// object alive until the call returns.
void Suite::onStageFinished(const ThreadedStage* stage) {
  std::shared_ptr<ThreadedStage> released;
  {
    ScopedLock guard(lock_);
    // A stage that is no longer current (cancelled, or replaced) must not
    // release its successor.
    if (!stage || currentStage_.get() != stage) return;
    writeLog(LogInfo, __LINE__, "Stage %d completed", static_cast<int>(nextStageIndex_));
    released = std::move(currentStage_);
    currentStage_.reset();
  }
  // The last reference may go here, outside the suite lock.
}

std::shared_ptr<ConnectionResolver> Suite::createConnectionResolver(
    const std::vector<Config::Server>& servers, const Config::Stage& stage, ConnectionScope scope) {
  // Each request starts with an empty list, so scopes visited for one resolver do not count
  // against another.
  std::vector<ConnectionScope> followed;
  return createResolver(servers, stage, scope, followed);
}

// Follows lookup strategies from scope to scope until one names real servers, noting each scope
// visited. If Scaled looks up Initial and Initial is round robin, `followed` becomes Scaled,
// Initial and a resolver is made; if Initial looks up Scaled instead, the third call finds Scaled
// in the list and throws, where it would otherwise recurse without end.
std::shared_ptr<ConnectionResolver> Suite::createResolver(
    const std::vector<Config::Server>& servers, const Config::Stage& stage, ConnectionScope scope,
    std::vector<ConnectionScope>& followed) {
  if (std::find(followed.begin(), followed.end(), scope) != followed.end()) {
    throw Config::ConfigurationError("Connection strategy lookups go round in a circle at scope " +
                                     connectionScopeName(scope));
  }
  followed.push_back(scope);
  auto found = stage.connectionStrategies.find(scope);
  if (found == stage.connectionStrategies.end() || !found->second) {
    throw Config::ConfigurationError("No connection strategy defined for scope " +
                                     connectionScopeName(scope));
  }
  const Config::ConnectionStrategy& settings = *found->second;
  std::shared_ptr<ILock> strategyLock = threadFactory_ ? threadFactory_->createLock() : nullptr;
  std::shared_ptr<ConnectionStrategy> strategy;
  switch (settings.type) {
    // The casts in this switch trust `type` to match the object's real class; a new strategy type
    // needs its own case here or it ends in the error below.
    case Config::ConnectionStrategy::kLookup:
      return createResolver(servers, stage,
                            static_cast<const Config::LookupConnectionStrategy&>(settings).scope,
                            followed);
    case Config::ConnectionStrategy::kSingleServer:
      // A single server is the round-robin strategy limited to one server with none skipped.
      strategy = std::make_shared<RoundRobinConnectionStrategy>(servers, strategyLock, 1, 0);
      break;
    case Config::ConnectionStrategy::kRoundRobin: {
      const auto& roundRobin = static_cast<const Config::RoundRobinConnectionStrategy&>(settings);
      strategy = std::make_shared<RoundRobinConnectionStrategy>(
          servers, strategyLock, roundRobin.numServers, roundRobin.skip);
      break;
    }
    case Config::ConnectionStrategy::kSameServer:
      strategy = std::make_shared<SameServerConnectionStrategy>(servers, strategyLock);
      break;
    default:
      throw Config::ConfigurationError("Unknown connection strategy type " +
                                       std::to_string(settings.type) + " for scope " +
                                       connectionScopeName(scope));
  }
  // Each resolver gets its own strategy object, while the address cache is shared by the whole
  // suite.
  return std::make_shared<ConnectionResolver>(resolverCache_, config_, stage, socketFactory_,
                                              strategy);
}

// Each call makes a separate encryptor around the suite's current cipher, with the AES switch and
// rotation shift as they stand at this moment. Without a suite cipher it is left unconfigured.
std::shared_ptr<CommandEncryptor> Suite::createCommandEncryptor() {
  const uint32_t seed =
      suiteClock_ ? static_cast<uint32_t>(suiteClock_->now()) : std::random_device{}();
  // The suite cipher guards its own state, so no suite lock is needed.
  auto encryptor = std::make_shared<CommandEncryptor>(
      commandEncryptor_ ? commandEncryptor_->getEncryptor() : nullptr, threadFactory_, seed);
  if (commandEncryptor_) {
    encryptor->configure(commandEncryptor_->isAesEnabled(), commandEncryptor_->getRotationShift());
  }
  return encryptor;
}

// Does nothing when the suite was built without a cipher. nextRotationShift takes the lock a
// second time on this thread.
void Suite::enableCommandEncryption(std::shared_ptr<IEncryptor> encryptor) {
  ScopedLock guard(lock_);
  if (!commandEncryptor_) return;
  commandEncryptor_->setEncryptor(std::move(encryptor));
  commandEncryptor_->configure(true, nextRotationShift());
}

uint8_t Suite::nextRotationShift() {
  ScopedLock guard(lock_);
  // Returns before drawing, so a configuration without rotation does not advance the shared
  // generator. 0 is also the value disableCommandRotation sets, and the range 1 to 25 below never
  // yields it.
  if (!config_.isCommandRotationEnabled()) return 0;
  return static_cast<uint8_t>(std::uniform_int_distribution<int>(1, 25)(random_));
}

uint64_t Suite::randomBetween(uint64_t low, uint64_t high) {
  // The distribution requires low <= high. Swapped bounds are put in order, so (20, 5) draws from
  // 5 to 20, both ends included.
  if (high < low) std::swap(low, high);
  ScopedLock guard(lock_);
  return std::uniform_int_distribution<uint64_t>(low, high)(random_);
}

void Suite::disableCommandAes() {
  if (commandEncryptor_) commandEncryptor_->setAesEnabled(false);
}

void Suite::disableCommandRotation() {
  if (commandEncryptor_) commandEncryptor_->setRotationShift(0);
}

void Suite::setLoadedLatencyMeasurements(
    int32_t measurementType,
    const std::deque<EngineStats::LoadedLatency::Measurement>& measurements) {
  suiteStats_->setLoadedLatencyMeasurements(measurementType, measurements);
}

}  // namespace Quarn
