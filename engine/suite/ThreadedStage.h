// Runs one configured stage of a suite: one stage object per connection, each on
// a thread of its own, replacement connections within the reconnect budget,
// companion stages beside transfers (the server's upload report, loaded
// latency), and a monitor thread that reports combined progress, ends the stage
// by time, bytes or the stable-stop rule and adds connections when the speed and
// the idle latency call for them.
//
// It coordinates parts it owns: the connection set (the slots and their stage
// objects and threads), the monitor (its loop, the end by progress or stable
// stop, scaling) and, in measure/, the check of the server's upload count and
// the rules of the stage's readings. The parts hold no lock: they run under
// this stage's one recursive lock, and report to it through their interfaces.
//
// A stage ends exactly once: by its last counted connection completing, by a
// failure, or by the monitor. The end tears down every connection and companion,
// marks the calculators complete, stores the final reading under the stage's own
// type, lets the suite go of the stage and then tells the suite's listener.
// Everything that arrives afterwards (late completions, failures, ticks) is
// ignored.
//
// Lock order: the threaded stage's lock, then the suite's lock. The suite's
// listener is called with this lock held and may start the next stage.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/config/Stage.h"
#include "engine/measure/ProgressListener.h"
#include "engine/measure/StableStop.h"
#include "engine/measure/ThroughputCalculator.h"
#include "engine/measure/UploadReportCheck.h"
#include "engine/stages/BaseStage.h"
#include "engine/stats/StageStats.h"
#include "engine/stats/SuiteStats.h"
#include "engine/suite/ConnectionSet.h"
#include "engine/suite/StageFactory.h"
#include "engine/suite/StageMonitor.h"
#include "platform/Error.h"
#include "platform/Threading.h"

namespace Quarn {

class Suite;

class ThreadedStage : public BaseStage,
                      public std::enable_shared_from_this<ThreadedStage>,
                      private ConnectionSet::Events,
                      private StageMonitor::Host {
 public:
  // Made by the suite (through std::make_shared) for each stage it starts.
  ThreadedStage(std::shared_ptr<Suite> suite, const Config::Stage& config,
                std::shared_ptr<ConnectionResolver> initialResolver,
                std::shared_ptr<ConnectionResolver> scaledResolver,
                std::shared_ptr<EngineStats::SuiteStats> suiteStats,
                std::shared_ptr<IStageFactory> stageFactory);
  ~ThreadedStage() override = default;

  // Opens the initial connections, starts the companions and (except for a
  // latency stage) the monitor thread. Only the first call does anything; a
  // stage torn down before it never starts. Called by the suite outside its lock.
  void start();

  // Runnable: the monitor loop (on the monitor thread): a tick per progress
  // interval until the stage has ended.
  void run() override;

  // BaseStage
  // Both end the stage without any report (the suite's cancel): every
  // connection and companion is torn down (or cancelled) and the calculators
  // are marked complete. Any thread.
  void teardown() override;
  void cancel() override;
  // The suite's listener.
  std::shared_ptr<IProgressListener> getProgressListener() override;

  // StageMonitor::Host, for the monitor's loop too (each takes the lock):
  // The stage has started and ended (or has no counted connection left).
  bool isFinished() override;
  // One pass of the monitor; does nothing once the stage has ended. Monitor thread.
  void monitorTick() override;
  // The stage's combined reading: the client's count, with the server's count
  // beside it (or in front of it, when the server measures) and the servers used.
  Reading buildReading();
  // Connection scaling for the reading `r` of a running download or upload:
  // at most one step per 500 ms of stage time during the first half of the
  // stage, up to the target the latency result and the speed give.
  void scaleConnections(const Reading& r);

  StageType getType() const { return config_.type; }
  std::shared_ptr<ThroughputCalculator> getThroughputCalculator() const { return calculator_; }
  // The calculator of the server's upload report; empty unless that companion runs.
  std::shared_ptr<ThroughputCalculator> getMetadataCalculator();
  uint8_t getActiveConnections();
  // The error the stage failed with; none unless it failed.
  Error getStageError();

 private:
  // ConnectionSet::Events: what the stage objects report. Any thread.
  void onConnectionProgress(uint32_t id, const Reading& reading) override;
  void onConnectionCompleted(uint32_t id, const Reading& reading) override;
  void onConnectionFailed(uint32_t id, const Error& error) override;
  void onConnectionInvalidTimestamp(const InvalidTimestampNotice& notice) override;
  void onConnectionNetworkInfo(const std::string& remoteAddress, const NetworkInfo& info) override;
  void onConnectionServerVersion(uint32_t major, uint32_t minor, uint32_t patch,
                                 const std::string& build) override;
  void onConnectionLoadedLatency(
      uint32_t measurementType,
      const EngineStats::LoadedLatency::Measurement& measurement) override;

  // StageMonitor::Host, with lock_ held.
  bool hasEnded() override { return ended_; }
  // The calculators up to now (the server's count beside the client's, from
  // the same start) and the server's latest report held to the delivery.
  bool advanceCounts() override;
  Reading currentReading() override { return buildReading(); }
  void reportProgress(const Reading& reading) override;
  void finish() override { completeStage(buildReading()); }
  uint8_t activeConnections() override { return connections_.active(); }
  std::optional<int64_t> idleLatency() override;
  bool addScaledConnection() override;

  // The rest run with lock_ held.
  // Acts on what the connection set found: the stage fails when no
  // replacement is left.
  void act(const ConnectionSet::Verdict& verdict);
  // The server's upload count is not used for the rest of the stage: its
  // figure is the client's, and a warning says why. Once per stage.
  void dropServerCount(const std::string& reason);
  // dropServerCount when the verdict refuses the count.
  void judgeServerCount(const ReportVerdict& verdict);
  // Takes the upload connections' delivery and holds a report that arrived
  // since the last call to it to what they show.
  void watchServerReport();
  // The reading a transfer stage completes with: the server's count only when
  // it has any bytes and covers the stage; each count with what its
  // connections' kernels carried by the end, at the rate it held once its ramp
  // was over.
  Reading finalReading(Reading reading);
  void completeStage(const Reading& reading);
  void failStage(const Error& error);
  // failStage, or only a log line once the stage has ended.
  void failOrLog(const Error& error);
  // Marks the stage ended, completes the calculators and tears (or only
  // cancels) everything down. False when it had ended already.
  bool endStage(bool cancelOnly = false);
  std::shared_ptr<IProgressListener> suiteListener();
  std::shared_ptr<Suite> source();

  const std::shared_ptr<Suite> owner_;  // the suite, with what IStageHost does not give
  const std::shared_ptr<IStageFactory> stageFactory_;
  const std::shared_ptr<IThreadFactory> threadFactory_;
  const std::shared_ptr<SuiteClock> clock_;
  const std::shared_ptr<ILock> lock_;
  // Every byte the upload connections wrote, counted or not; they add to it.
  const std::shared_ptr<std::atomic<uint64_t>> sentBytes_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  // What the connections' kernels carried beyond their counts (download and
  // upload stages), for the calculator's samples and the result.
  const std::shared_ptr<DeliveryGauges> gauges_ = std::make_shared<DeliveryGauges>();
  ConnectionSet connections_;  // guarded by lock_
  bool started_ = false;       // guarded by lock_
  // Written under lock_; read without it by the forwards that take no lock.
  std::atomic<bool> ended_{false};
  Error stageError_;                        // guarded by lock_
  std::shared_ptr<IThread> monitorThread_;  // guarded by lock_
  int64_t startTime_ = 0;                   // guarded by lock_; suite-clock µs
  int64_t startWallTime_ = 0;               // guarded by lock_; wall-clock µs
  StageMonitor monitor_;                    // guarded by lock_
  // Guarded by lock_: whether the server's upload count can be true.
  UploadReportCheck reportCheck_;
  const std::shared_ptr<EngineStats::SuiteStats> suiteStats_;
  std::shared_ptr<EngineStats::StageStats> stageStats_;  // guarded by lock_
};

}  // namespace Quarn
