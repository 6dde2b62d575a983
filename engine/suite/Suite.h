// One test run: the configured stages run one after another against the chosen
// test server, with what every stage of the run shares (configuration, clock,
// thread and socket factories, resolver cache, statistics, final readings, the
// command cipher and the upload payload pool).
//
// The suite does not decide when a run ends: its progress listener receives each
// stage's end and calls startNextStage again or ends the run.
//
// Lock order: a threaded stage calls into the suite (and the suite's listener)
// with its own lock held, so the suite never takes a stage lock while it holds
// its own.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "engine/config/Suite.h"
#include "engine/connection/ConnectionResolver.h"
#include "engine/connection/SuiteServer.h"
#include "engine/measure/ProgressListener.h"
#include "engine/measure/Reading.h"
#include "engine/measure/SuiteClock.h"
#include "engine/protocol/CommandEncryptor.h"
#include "engine/protocol/RandomBytePool.h"
#include "engine/stages/MeasurementHost.h"
#include "engine/stages/packetloss/PacketLossSuiteOperation.h"
#include "engine/stats/SuiteStats.h"
#include "engine/suite/EngineContext.h"
#include "engine/suite/StageFactory.h"
#include "platform/Socket.h"
#include "platform/Threading.h"

namespace Quarn {

class IAcceleratorDevice;

class ThreadedStage;

class Suite : public IMeasurementHost, public std::enable_shared_from_this<Suite> {
 public:
  static constexpr size_t kRandomBytesSize = 1048576;

  // Made only through std::make_shared (stages hold shared pointers to it). An
  // empty `stageFactory` means the engine's stage classes. Without a thread
  // factory there is no suite lock and no cipher; without a clock no cipher.
  // The kernel accelerator is probed through `acceleratorDevice` (empty: there
  // is none).
  Suite(const Config::Suite& config, std::shared_ptr<ISocketFactory> socketFactory,
        std::shared_ptr<SuiteClock> suiteClock, std::shared_ptr<IThreadFactory> threadFactory,
        std::shared_ptr<IStageFactory> stageFactory = nullptr,
        std::shared_ptr<IAcceleratorDevice> acceleratorDevice = nullptr);
  ~Suite() override = default;

  // A suite over the context's collaborators (its accelerator device too), with
  // a copy of `config` or, when there is none, the context's suite configuration
  // (a fresh test identifier and the selected servers).
  static std::shared_ptr<Suite> createFromContext(
      const EngineContext& context, const Config::Suite* config = nullptr,
      std::shared_ptr<IStageFactory> stageFactory = nullptr);

  // Set before the first stage starts and not changed while stages run.
  void setProgressListener(std::shared_ptr<IProgressListener> listener);

  // Starts the stage at the next index and returns at once; the stage's
  // threads do the rest. Nothing when every configured stage has started. A
  // stage whose connection strategies cannot be built is reported to the
  // listener as failed (onStageFailed) and not counted as started. First called
  // by the runner, later from the engine thread whose listener call ended the
  // previous stage.
  void startNextStage();
  // The index of the stage started last: all bits set before the first.
  uint32_t getCurrentStageIndex();
  // The type of that stage; None before the first.
  StageType getCurrentStageType();
  // The running stage; empty before the first stage and once a stage has ended.
  std::shared_ptr<ThreadedStage> getCurrentStage();
  const Config::Suite& getConfig() const { return config_; }
  std::shared_ptr<ISocketFactory> getSocketFactory() const { return socketFactory_; }

  // Stores the final reading of a stage of `type`, replacing an earlier one.
  // Called by the threaded stage as its stage ends.
  void setStageResult(StageType type, const Reading& reading);
  // The same under the current stage's type.
  void setStageResult(const Reading& reading);
  // The last final reading of that stage type; none when no such stage completed.
  std::optional<Reading> getStageResult(StageType type);

  // Ends the running stage without any report, steps the stage index back so
  // that the next startNextStage runs the same stage again, and tears its
  // connections down. Any thread.
  void cancelCurrentStage();
  // The threaded stage `stage` has ended (completed or failed): the suite lets
  // go of it, only if it is still the current stage. Stage threads.
  void onStageFinished(const ThreadedStage* stage);

  // The suite cipher gets `encryptor` and AES is switched on, with a rotation
  // shift drawn afresh. Before the first stage.
  void enableCommandEncryption(std::shared_ptr<IEncryptor> encryptor);
  // The shift of the rotation cipher: 1..25 when the configuration enables
  // rotation, else 0. Takes the suite lock.
  uint8_t nextRotationShift();

  // A connection resolver for the scope's strategy of the stage configuration.
  // Throws Config::ConfigurationError for a missing scope ("No connection
  // strategy defined for scope <name>") and for lookups that go round in a circle.
  std::shared_ptr<ConnectionResolver> createConnectionResolver(
      const std::vector<Config::Server>& servers, const Config::Stage& stage,
      ConnectionScope scope);

  std::shared_ptr<EngineStats::SuiteStats> getSuiteStats() const { return suiteStats_; }
  // The suite keeps no server handle, so this is always the empty record.
  InterfaceInfo probeInterfaceInfo() const { return InterfaceInfo(); }
  // The packet-loss measurement of the run; empty before the first stage.
  std::shared_ptr<PacketLossSuiteOperation> getPacketLossOperation();

  // IMeasurementHost
  std::shared_ptr<IThreadFactory> getThreadFactory() const override { return threadFactory_; }
  // Under the suite lock: the packet-loss and loaded-latency stages draw their
  // burst sizes and pauses with it.
  uint64_t randomBetween(uint64_t low, uint64_t high) override;
  void setLoadedLatencyMeasurements(
      int32_t measurementType,
      const std::deque<EngineStats::LoadedLatency::Measurement>& measurements) override;

  // IStageHost
  std::shared_ptr<Suite> getListenerSource() override;
  std::shared_ptr<IProgressListener> getProgressListener() override;
  const Config::Suite& getSuiteConfig() const override { return config_; }
  std::shared_ptr<SuiteClock> getSuiteClock() override { return suiteClock_; }
  // Takes no suite lock: stage objects are made under their threaded stage's lock.
  std::shared_ptr<CommandEncryptor> createCommandEncryptor() override;
  void disableCommandAes() override;
  void disableCommandRotation() override;
  // The upload payload pool; none when the configuration holds no upload stage.
  std::optional<RandomBytePool::Cursor> getPayloadCursor() override {
    if (!randomBytes_) return std::nullopt;
    return randomBytes_->cursor();
  }
  // Whether the upload payload pool was filled (only for a suite with an upload stage).
  bool hasPayloadPool() const { return randomBytes_.has_value(); }
  bool hasKernelAccelerator() override { return kernelAcceleratorPresent_; }
  std::shared_ptr<IAcceleratorDevice> getAcceleratorDevice() override { return acceleratorDevice_; }

 private:
  // The clock's wall seconds plus its now, wrapping in 32 bits.
  uint32_t seedValue() const;
  std::shared_ptr<ConnectionResolver> createResolver(const std::vector<Config::Server>& servers,
                                                     const Config::Stage& stage,
                                                     ConnectionScope scope,
                                                     std::vector<ConnectionScope>& followed);

  const Config::Suite config_;
  const std::shared_ptr<ISocketFactory> socketFactory_;
  const std::shared_ptr<SuiteClock> suiteClock_;  // may be empty
  // Read and replaced with std::atomic_load / std::atomic_store.
  std::shared_ptr<IProgressListener> progressListener_;
  const std::shared_ptr<IThreadFactory> threadFactory_;
  const std::shared_ptr<IStageFactory> stageFactory_;
  const std::shared_ptr<ResolverCache> resolverCache_;
  const std::shared_ptr<EngineStats::SuiteStats> suiteStats_;
  std::shared_ptr<ILock> lock_;
  std::map<int32_t, Reading> stageResults_;      // guarded by lock_
  std::shared_ptr<ThreadedStage> currentStage_;  // guarded by lock_
  // Made with the first stage; told about every stage started.
  std::shared_ptr<PacketLossSuiteOperation> packetLossOperation_;  // guarded by lock_
  uint32_t nextStageIndex_ = 0;                                    // guarded by lock_
  bool kernelAcceleratorPresent_ = false;                  // the module answered at construction
  std::shared_ptr<IAcceleratorDevice> acceleratorDevice_;  // set at construction
  std::mt19937 random_;                                    // guarded by lock_
  // Filled at construction only when a stage of the configuration uploads: a
  // server-selection suite per candidate, which only pings, would hold a mebibyte
  // each that it never sends.
  std::optional<RandomBytePool> randomBytes_;
  std::shared_ptr<CommandEncryptor> commandEncryptor_;  // empty without factory or clock
};

}  // namespace Quarn
