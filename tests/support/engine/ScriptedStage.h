// Scripted stage objects for tests of the suite and the threaded stage runner:
// they do nothing on their own, record how they were made and what happened to
// them, and report to their listener exactly when the test says so (also after a
// teardown, so that tests can show the runner ignoring late reports). A monitor
// timer that advances a fake clock instead of sleeping goes with them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "engine/stages/BaseStage.h"
#include "engine/suite/StageFactory.h"
#include "support/platform/FakeClock.h"

namespace Quarn::Testing {

class ScriptedStage : public BaseStage {
 public:
  ScriptedStage(std::shared_ptr<IStageHost> suite, const StageRequest& request,
                std::function<void(ScriptedStage&)> script);

  // Runnable: runs the script given for the type, if any.
  void run() override;
  // BaseStage
  void teardown() override { tornDown_ = true; }
  void cancel() override { cancelled_ = true; }
  // The listener of the request; nobody once it is gone.
  std::shared_ptr<IProgressListener> getProgressListener() override;
  // What setDelivery last gave; none at first.
  std::optional<Delivery> delivery() override;

  // Reports to the listener, whatever happened before.
  void complete();  // the calculator's reading
  void complete(const Reading& reading);
  void fail(const Error& error);
  void progress(const Reading& reading);
  // Counts bytes on the shared calculator (the first call only starts its clock).
  void addBytes(uint64_t bytes);
  // What delivery() answers from now on: the connection's acknowledged and
  // queued bytes, or none (a closed socket).
  void setDelivery(std::optional<Delivery> delivery);

  StageType type() const { return request_.config.type; }
  ConnectionScope scope() const { return request_.scope; }
  const StageRequest& request() const { return request_; }
  const std::shared_ptr<ThroughputCalculator>& calculator() const { return calculator_; }
  bool ran() const { return ran_; }
  bool tornDown() const { return tornDown_; }
  bool cancelled() const { return cancelled_; }

 private:
  std::shared_ptr<Suite> source() const;

  const StageRequest request_;
  const std::function<void(ScriptedStage&)> script_;
  std::atomic<bool> ran_{false};
  std::atomic<bool> tornDown_{false};
  std::atomic<bool> cancelled_{false};
  std::mutex deliveryMutex_;
  std::optional<Delivery> delivery_;  // guarded by deliveryMutex_
};

// Sleeps by advancing a fake clock by the interval, then calls the tick hook.
// After `tickLimit` sleeps it throws, so that a monitor that never ends fails
// its stage instead of hanging the test.
class FakeMonitorTimer : public IntervalTimer {
 public:
  FakeMonitorTimer(std::shared_ptr<SuiteClock> clock, uint64_t intervalMicros,
                   std::shared_ptr<FakeClock> fakeClock, std::function<void(int)> onTick,
                   int tickLimit);

  // IntervalTimer
  uint64_t sleep() override;

 private:
  const std::shared_ptr<FakeClock> fakeClock_;
  const std::function<void(int)> onTick_;
  const int tickLimit_;
  int ticks_ = 0;
};

class ScriptedStageFactory : public IStageFactory {
 public:
  using Script = std::function<void(ScriptedStage&)>;

  // Monitor timers advance `clock` (real timers when it is empty).
  explicit ScriptedStageFactory(std::shared_ptr<FakeClock> clock = nullptr);

  // IStageFactory
  std::shared_ptr<BaseStage> createStage(const std::shared_ptr<IStageHost>& suite,
                                         const StageRequest& request) override;
  std::unique_ptr<IntervalTimer> createMonitorTimer(std::shared_ptr<SuiteClock> clock,
                                                    uint64_t intervalMicros) override;
  // None unless setPacketLoss: scripted suites open no sockets.
  std::shared_ptr<PacketLossSuiteOperation> createPacketLossOperation(
      const std::shared_ptr<IMeasurementHost>& suite, const Config::PacketLoss& config,
      std::shared_ptr<ConnectionResolver> resolver) override;

  // What run() of the stage objects of that type does.
  void setScript(StageType type, Script script);
  // Stage objects of that type are not made.
  void setNoClass(StageType type);
  // Making a stage object of that type throws.
  void setThrowOnCreate(StageType type);
  // Called after each monitor sleep with the tick number (1 for the first).
  void setTickHook(std::function<void(int)> hook);
  void setTickLimit(int limit);
  // Suites get the engine's packet-loss operation (which opens sockets as soon
  // as a download or upload starts).
  void setPacketLoss(bool enabled);

  // Lets go of every stage object made (they hold the suite, which holds this
  // factory): tests call it at their end.
  void clear();

  // Every stage object made, in order.
  std::vector<std::shared_ptr<ScriptedStage>> stages();
  std::vector<std::shared_ptr<ScriptedStage>> stages(StageType type);

 private:
  const std::shared_ptr<FakeClock> clock_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<ScriptedStage>> stages_;  // guarded by mutex_
  std::map<StageType, Script> scripts_;                 // guarded by mutex_
  std::set<StageType> noClass_;                         // guarded by mutex_
  std::set<StageType> throwing_;                        // guarded by mutex_
  std::function<void(int)> tickHook_;                   // guarded by mutex_
  int tickLimit_ = 10000;                               // guarded by mutex_
  bool packetLoss_ = false;                             // guarded by mutex_
};

}  // namespace Quarn::Testing
