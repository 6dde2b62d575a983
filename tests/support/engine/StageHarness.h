// What a stage test needs around a stage object: a suite stand-in with a fake
// clock and a command cipher, a listener that records every report, and a
// connection resolver whose connections are scripted sockets.
//
//   StageHarness harness;
//   harness.socket->expectWrite("HI\n").reply("HELLO 2.11 (2.11.3) build\n");
//   auto stage = std::make_shared<MyStage>(harness.host, harness.stageConfig,
//                                          harness.resolver(), harness.calculator(), ...);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/config/Stage.h"
#include "engine/config/Suite.h"
#include "engine/connection/ConnectionResolver.h"
#include "engine/measure/ProgressListener.h"
#include "engine/measure/SuiteClock.h"
#include "engine/measure/ThroughputCalculator.h"
#include "engine/protocol/CommandEncryptor.h"
#include "engine/stages/StageHost.h"
#include "support/platform/FakeClock.h"
#include "support/platform/FakeSocketFactory.h"
#include "support/platform/ScriptedSocket.h"

namespace Quarn::Testing {

// Records every report; safe to call from any thread.
class RecordingListener : public IProgressListener {
 public:
  struct Version {
    uint32_t major, minor, patch;
    std::string build;
  };

  std::vector<Reading> progress();
  std::vector<Reading> completions();
  std::vector<Error> failures();
  std::vector<InvalidTimestampNotice> notices();
  std::vector<Version> versions();
  std::vector<std::string> networkAddresses();
  // Number of reports of every kind together.
  size_t reportCount();
  // The kinds of the reports in arrival order: "progress", "completed", "failed",
  // "timestamp", "network", "version".
  std::vector<std::string> order();

  // IProgressListener
  void onProgress(const std::shared_ptr<Suite>& source, const Reading& reading) override;
  void onStageCompleted(const std::shared_ptr<Suite>& source, const Reading& reading) override;
  void onStageFailed(const std::shared_ptr<Suite>& source, const Error& error) override;
  void onInvalidTimestamp(const std::shared_ptr<Suite>& source,
                          const InvalidTimestampNotice& notice) override;
  void onNetworkInfo(const std::shared_ptr<Suite>& source, const std::string& remoteAddress,
                     const NetworkInfo& networkInfo) override;
  void onServerVersion(const std::shared_ptr<Suite>& source, uint32_t major, uint32_t minor,
                       uint32_t patch, const std::string& build) override;

 private:
  std::mutex mutex_;
  std::vector<Reading> progress_;                // guarded by mutex_
  std::vector<Reading> completions_;             // guarded by mutex_
  std::vector<Error> failures_;                  // guarded by mutex_
  std::vector<InvalidTimestampNotice> notices_;  // guarded by mutex_
  std::vector<Version> versions_;                // guarded by mutex_
  std::vector<std::string> networkAddresses_;    // guarded by mutex_
  std::vector<std::string> order_;               // guarded by mutex_
};

// The suite as a stage sees it. Its cipher hands its modes to every stage cipher,
// and a greeting's downgrade comes back to it, as the real suite's does.
class FakeStageHost : public IStageHost {
 public:
  FakeStageHost(std::shared_ptr<IThreadFactory> threads, std::shared_ptr<SuiteClock> clock,
                const Config::Suite& config);

  // AES on (with an AES-256 encryptor) or off, and the letter rotation shift.
  void configureCipher(bool aes, uint8_t rotationShift);
  CommandEncryptor& suiteCipher() { return *cipher_; }
  void setListener(std::shared_ptr<IProgressListener> listener);
  Config::Suite& config() { return config_; }
  int aesDowngrades();
  int rotationDowngrades();

  // IStageHost
  std::shared_ptr<Suite> getListenerSource() override { return nullptr; }
  std::shared_ptr<IProgressListener> getProgressListener() override;
  const Config::Suite& getSuiteConfig() const override { return config_; }
  std::shared_ptr<SuiteClock> getSuiteClock() override { return clock_; }
  std::shared_ptr<CommandEncryptor> createCommandEncryptor() override;
  void disableCommandAes() override;
  void disableCommandRotation() override;

 private:
  const std::shared_ptr<IThreadFactory> threads_;
  const std::shared_ptr<SuiteClock> clock_;
  Config::Suite config_;
  const std::shared_ptr<CommandEncryptor> cipher_;
  std::mutex mutex_;
  std::shared_ptr<IProgressListener> listener_;  // guarded by mutex_
  int aesDowngrades_ = 0;                        // guarded by mutex_
  int rotationDowngrades_ = 0;                   // guarded by mutex_
  uint32_t seed_ = 1;                            // guarded by mutex_
};

// A stage's world. The fake clock starts at 1 s (a suite time of 0 would read as
// "not started" to a throughput calculator); `socket` is what the resolver's
// first connection gets.
class StageHarness {
 public:
  static constexpr const char* kHost = "test-server";

  explicit StageHarness(StageType type = StageType::Download);
  StageHarness(const StageHarness&) = delete;
  StageHarness& operator=(const StageHarness&) = delete;

  // A resolver whose connections to kHost (port 8080, address 127.0.0.1) are
  // `socket`, then fresh unscripted sockets.
  std::shared_ptr<ConnectionResolver> resolver();
  // A calculator for the stage configuration with no byte limit.
  std::shared_ptr<ThroughputCalculator> calculator();

  std::shared_ptr<IThreadFactory> threads;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<SuiteClock> suiteClock;
  std::shared_ptr<FakeSocketFactory> socketFactory;
  std::shared_ptr<RecordingListener> listener;
  std::shared_ptr<FakeStageHost> host;
  std::shared_ptr<ScriptedSocket> socket;
  Config::Server server;
  Config::Stage stageConfig;

 private:
  std::shared_ptr<ResolverCache> cache_;
  std::atomic<bool> socketHandedOut_{false};
};

}  // namespace Quarn::Testing
