// What a test of the packet-loss, loaded-latency and metadata stages needs: a
// suite stand-in with the generator, lock and statistics those stages use, a
// listener that also records loaded-latency reports, a socket factory that hands
// out scripted sockets in order (TCP and UDP queues of their own), stage threads
// that run only when the test says so, and a pause that advances the fake clock.
//
//   MeasurementHarness h;
//   auto control = h.addTcpSocket();
//   control->expectWrite("HI\n").reply("HELLO 2.11 (2.11.3) build\n");
//   auto stage = std::make_shared<StageLoadedLatency>(h.host, config, StageType::Download,
//                                                     h.resolver(config), calculator, h.pause());
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "engine/config/Stage.h"
#include "engine/config/Suite.h"
#include "engine/connection/ConnectionResolver.h"
#include "engine/measure/ThroughputCalculator.h"
#include "engine/stages/MeasurementHost.h"
#include "engine/stats/LoadedLatency.h"
#include "support/engine/StageHarness.h"
#include "support/platform/FakeClock.h"
#include "support/platform/FakeSocketFactory.h"
#include "support/platform/ManualThreadFactory.h"
#include "support/platform/ScriptedSocket.h"

namespace Quarn::Testing {

// A RecordingListener that also keeps the loaded-latency reports.
class LatencyRecordingListener : public RecordingListener {
 public:
  std::vector<std::pair<uint32_t, EngineStats::LoadedLatency::Measurement>> loadedLatency();

  // IProgressListener
  void onLoadedLatency(uint32_t measurementType,
                       const EngineStats::LoadedLatency::Measurement& measurement) override;

 private:
  std::mutex mutex_;
  std::vector<std::pair<uint32_t, EngineStats::LoadedLatency::Measurement>>
      loadedLatency_;  // guarded by mutex_
};

// The suite as the measurement stages see it; the stage base's part is a
// FakeStageHost (cipher, listener, configuration, downgrades).
class FakeMeasurementHost : public IMeasurementHost {
 public:
  FakeMeasurementHost(std::shared_ptr<FakeStageHost> stageHost,
                      std::shared_ptr<IThreadFactory> threads);

  FakeStageHost& stageHost() { return *stageHost_; }
  Config::Suite& config() { return stageHost_->config(); }
  // Every hand-over of the measurement type, in order.
  std::vector<std::deque<EngineStats::LoadedLatency::Measurement>> handovers(int32_t type);
  // How many draws were made from the generator.
  int draws();

  // IStageHost
  std::shared_ptr<Suite> getListenerSource() override { return nullptr; }
  std::shared_ptr<IProgressListener> getProgressListener() override;
  const Config::Suite& getSuiteConfig() const override;
  std::shared_ptr<SuiteClock> getSuiteClock() override;
  std::shared_ptr<CommandEncryptor> createCommandEncryptor() override;
  void disableCommandAes() override;
  void disableCommandRotation() override;

  // IMeasurementHost
  std::shared_ptr<IThreadFactory> getThreadFactory() const override { return threads_; }
  uint64_t randomBetween(uint64_t low, uint64_t high) override;
  void setLoadedLatencyMeasurements(
      int32_t measurementType,
      const std::deque<EngineStats::LoadedLatency::Measurement>& measurements) override;

 private:
  const std::shared_ptr<FakeStageHost> stageHost_;
  const std::shared_ptr<IThreadFactory> threads_;
  std::mutex mutex_;
  std::mt19937 random_{5489};  // guarded by mutex_
  int draws_ = 0;              // guarded by mutex_
  std::map<int32_t, std::vector<std::deque<EngineStats::LoadedLatency::Measurement>>>
      handovers_;  // guarded by mutex_
};

class MeasurementHarness {
 public:
  static constexpr const char* kHost = "test-server";

  // The fake clock starts at 1 s monotonic and at 2021-06-01 12:00:00 UTC wall time.
  MeasurementHarness();

  // The next TCP (or UDP) connection the factory makes gets this socket; once
  // the queue is empty, connections get fresh sockets with an empty script.
  std::shared_ptr<ScriptedSocket> addTcpSocket();
  std::shared_ptr<ScriptedSocket> addUdpSocket();
  // A resolver for the stage configuration, to kHost (127.0.0.1:8080).
  std::shared_ptr<ConnectionResolver> resolver(const Config::Stage& config);
  // A calculator of that configuration with no byte limit, measured by the client.
  std::shared_ptr<ThroughputCalculator> calculator(const Config::Stage& config);

  // A pause that records its length, advances the fake clock by it and then
  // calls the hook with the number of pauses so far (1 for the first).
  PauseFunction pause();
  void onPause(std::function<void(size_t count)> hook);
  std::vector<uint64_t> pauses();

  std::shared_ptr<ManualThreadFactory> threads;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<SuiteClock> suiteClock;
  std::shared_ptr<FakeSocketFactory> socketFactory;
  std::shared_ptr<LatencyRecordingListener> listener;
  std::shared_ptr<FakeStageHost> stageHost;
  std::shared_ptr<FakeMeasurementHost> host;
  Config::Server server;

 private:
  std::shared_ptr<ResolverCache> cache_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<ScriptedSocket>> tcpSockets_;  // guarded by mutex_
  std::deque<std::shared_ptr<ScriptedSocket>> udpSockets_;  // guarded by mutex_
  std::vector<uint64_t> pauses_;                            // guarded by mutex_
  std::function<void(size_t)> pauseHook_;                   // guarded by mutex_
};

}  // namespace Quarn::Testing
