// Runs one configured stage of a suite: one stage object per connection, each on
// a thread of its own, replacement connections within the reconnect budget,
// companion stages beside transfers (the server's upload report, loaded
// latency), and a monitor thread that reports combined progress, ends the stage
// by time, bytes or the stable-stop rule and adds connections when the speed and
// the idle latency call for them.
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
#include <deque>
#include <list>
#include <memory>
#include <optional>

#include "engine/config/Stage.h"
#include "engine/measure/ConnectionScaler.h"
#include "engine/measure/ProgressListener.h"
#include "engine/measure/StableStop.h"
#include "engine/measure/ThroughputCalculator.h"
#include "engine/measure/UploadReportFloor.h"
#include "engine/stages/BaseStage.h"
#include "engine/stats/StageStats.h"
#include "engine/stats/SuiteStats.h"
#include "engine/suite/StageFactory.h"
#include "platform/Error.h"
#include "platform/Threading.h"

namespace Quarn {

class Suite;

class ThreadedStage : public BaseStage, public std::enable_shared_from_this<ThreadedStage> {
 public:
  // One scaling step per this much stage time at most.
  static constexpr int64_t kScalingPeriodMicros = 500000;

  // The bounds the server's upload report is held to, beyond those of its own
  // numbers. What the client knows: the bytes its connections' peers have
  // acknowledged (written less what the send queues still hold), and its own
  // clock. The least a report can count is UploadReportFloor's; a report may
  // trail the acknowledgements it covers by the server's scheduling and its
  // report period: this slack and two progress intervals.
  static constexpr int64_t kReportSlackMicros = 250000;
  // How far the last report's elapsed time may fall short of the stage's at its
  // end (beyond two progress intervals and the time the send queues take to
  // drain): the report stream may end before the stage does (its clock starts
  // at the first pass, before the warm-up the stage's clock skips, and it may be
  // asked for again near the end), and a report may wait for a retransmission.
  static constexpr int64_t kCoverageLagMicros = 1000000;
  // How much more time than the stage has run a report may claim: the server's
  // rounding and clock.
  static constexpr int64_t kReportAheadMicros = 250000;
  // How soon after a connection begins its transfer the rise it makes shows in
  // the stage's rate: this many idle round trips of its slow start, at least
  // the shortest; without a latency result, the default.
  static constexpr int64_t kRampRoundTrips = 6;
  static constexpr int64_t kShortestRampAllowanceMicros = 200000;
  static constexpr int64_t kRampAllowanceMicros = 500000;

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

  // The stage has started and ended (or has no counted connection left).
  bool isFinished();
  // One pass of the monitor; does nothing once the stage has ended. Monitor thread.
  void monitorTick();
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
  enum class Role { Connection, Metadata, LoadedLatency };
  class Reporter;
  struct Slot {
    uint32_t id = 0;
    Role role = Role::Connection;
    std::shared_ptr<BaseStage> stage;
    std::shared_ptr<Reporter> reporter;
    bool running = false;  // a counted connection that has not ended yet
    // The most its peer has acknowledged (delivery()), kept once it has closed.
    uint64_t acknowledged = 0;
    bool deliveryKnown = false;  // delivery() has answered at least once
    // The largest receive window its peer advertised; -1 while it cannot tell.
    int64_t largestPeerWindow = -1;
  };

  // What the stage objects report, through their slot's reporter. Any thread.
  void onConnectionProgress(uint32_t id, const Reading& reading);
  void onConnectionCompleted(uint32_t id, const Reading& reading);
  void onConnectionFailed(uint32_t id, const Error& error);
  void onConnectionInvalidTimestamp(const InvalidTimestampNotice& notice);
  void onConnectionNetworkInfo(const std::string& remoteAddress, const NetworkInfo& info);
  void onConnectionServerVersion(uint32_t major, uint32_t minor, uint32_t patch,
                                 const std::string& build);
  void onConnectionLoadedLatency(uint32_t measurementType,
                                 const EngineStats::LoadedLatency::Measurement& measurement);

  // The rest run with lock_ held.
  Slot* findSlot(uint32_t id);
  // A stage object for `config`; empty when its type has none.
  std::shared_ptr<BaseStage> createStage(const Config::Stage& config,
                                         const std::shared_ptr<ThroughputCalculator>& calculator,
                                         ConnectionScope scope, Role role, Slot& slot);
  // Adds a counted connection of the scope. False when no connection could be
  // counted (the stage has ended or its type has no stage object); a connection
  // whose thread cannot start counts as a failed connection.
  bool addConnection(ConnectionScope scope);
  // Starts a companion (not counted) of the role on its own thread.
  void startCompanion(const Config::Stage& config,
                      const std::shared_ptr<ThroughputCalculator>& calculator, Role role);
  void startMetadataStage();
  void startLoadedLatencyStage();
  // A counted connection failed: a replacement within the reconnect budget of a
  // transfer stage, else the end of the stage.
  void connectionFailed(Slot& slot, const Error& error);
  // The server's upload count is not used for the rest of the stage: its
  // figure is the client's, and a warning says why. Once per stage.
  void dropServerCount(const std::string& reason);
  // Drops the server's count when it is more than the client can have sent,
  // or claims more time than the stage has run.
  void checkServerCount(const Reading& server, const Reading& client);
  // Takes the upload connections' delivery and holds a report that arrived
  // since the last call to it: dropped when it counts less than the server had
  // acknowledged before it could have been made.
  void watchServerReport();
  // At the end of an upload: drops a last report that does not cover the stage.
  void checkReportCoverage();
  // The reading a transfer stage completes with: the server's count only when
  // it has any bytes; the client's count with what its connections' kernels
  // carried that it had not counted yet (`uncounted`); and the speed of each
  // side the rate it held once its ramp was over, the server's reckoned with
  // what the server held beyond a gap at the end (`heldByPeers`).
  Reading finalReading(Reading reading, uint64_t uncounted, uint64_t heldByPeers);
  // How soon after a connection begins its transfer the rise it makes shows.
  int64_t rampAllowance();
  void completeStage(const Reading& reading);
  void failStage(const Error& error);
  // failStage, or only a log line once the stage has ended.
  void failOrLog(const Error& error);
  // Marks the stage ended, completes the calculators and tears everything down.
  // False when it had ended already.
  bool endStage();
  void teardownConnections(bool cancelOnly);
  std::shared_ptr<IProgressListener> suiteListener();
  std::shared_ptr<Suite> source();

  const std::shared_ptr<Suite> owner_;  // the suite, with what IStageHost does not give
  const std::shared_ptr<ConnectionResolver> initialResolver_;
  const std::shared_ptr<ConnectionResolver> scaledResolver_;
  const std::shared_ptr<IStageFactory> stageFactory_;
  const std::shared_ptr<IThreadFactory> threadFactory_;
  const std::shared_ptr<SuiteClock> clock_;
  const std::shared_ptr<ILock> lock_;
  std::list<Slot> connections_;    // guarded by lock_; companions too, in start order
  uint32_t nextSlotId_ = 0;        // guarded by lock_
  uint8_t activeConnections_ = 0;  // guarded by lock_; counted connections still running
  bool started_ = false;           // guarded by lock_
  // Written under lock_; read without it by the forwards that take no lock.
  std::atomic<bool> ended_{false};
  const bool stableStopEnabled_;
  Error stageError_;                        // guarded by lock_
  std::shared_ptr<IThread> monitorThread_;  // guarded by lock_
  const Config::Scaling scaling_;
  const ConnectionScaler scaler_;
  int64_t startTime_ = 0;                                     // guarded by lock_; suite-clock µs
  int64_t startWallTime_ = 0;                                 // guarded by lock_; wall-clock µs
  uint64_t scalingTicks_ = 0;                                 // guarded by lock_
  std::shared_ptr<ThroughputCalculator> metadataCalculator_;  // guarded by lock_
  bool serverCountDropped_ = false;                           // guarded by lock_
  // Guarded by lock_: the upload's recent delivery, which the server's reports
  // are held to. Made at the start.
  std::optional<UploadReportFloor> reportFloor_;
  uint64_t judgedReportBytes_ = 0;    // guarded by lock_; the last report judged
  int64_t judgedReportElapsed_ = -1;  // guarded by lock_
  // Every byte the upload connections wrote, counted or not; they add to it.
  // What the connections' kernels carried beyond their counts (download and
  // upload stages), for the calculator's samples and the result.
  const std::shared_ptr<DeliveryGauges> gauges_ = std::make_shared<DeliveryGauges>();
  const std::shared_ptr<std::atomic<uint64_t>> sentBytes_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  const std::shared_ptr<EngineStats::SuiteStats> suiteStats_;
  std::shared_ptr<EngineStats::StageStats> stageStats_;  // guarded by lock_
};

}  // namespace Quarn
