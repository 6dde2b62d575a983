// The connections of one threaded stage: a slot per stage object, each with its
// id and the reporter it reports through, the counted connections with their
// replacements within the reconnect budget, the companions beside a transfer
// (the server's upload report, loaded latency), and their teardown. It owns the
// stage objects and starts each on a thread of its own.
//
// No lock of its own: every operation runs with the threaded stage's lock held.
// What the stage objects report arrives on their threads, without it, through
// Events, which the threaded stage implements.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "engine/config/Stage.h"
#include "engine/measure/ThroughputCalculator.h"
#include "engine/measure/UploadReportFloor.h"
#include "engine/stages/BaseStage.h"
#include "engine/stages/DeliveryGauge.h"
#include "engine/stats/StageStats.h"
#include "engine/suite/StageFactory.h"
#include "platform/Error.h"

namespace Quarn {

class Suite;

// What an exception on an engine thread becomes: a failure of its stage.
Error exceptionError(const char* where, const std::exception* exception);

class ConnectionSet {
 public:
  // Where the stage objects report, with the id of their slot. Any thread,
  // without the threaded stage's lock.
  class Events {
   public:
    virtual ~Events() = default;
    virtual void onConnectionProgress(uint32_t id, const Reading& reading) = 0;
    virtual void onConnectionCompleted(uint32_t id, const Reading& reading) = 0;
    virtual void onConnectionFailed(uint32_t id, const Error& error) = 0;
    virtual void onConnectionInvalidTimestamp(const InvalidTimestampNotice& notice) = 0;
    virtual void onConnectionNetworkInfo(const std::string& remoteAddress,
                                         const NetworkInfo& info) = 0;
    virtual void onConnectionServerVersion(uint32_t major, uint32_t minor, uint32_t patch,
                                           const std::string& build) = 0;
    virtual void onConnectionLoadedLatency(
        uint32_t measurementType, const EngineStats::LoadedLatency::Measurement& measurement) = 0;
  };

  // What adding a connection, or the failure of one, came to; the threaded
  // stage acts on it.
  struct Verdict {
    bool counted = false;             // a connection was counted (it runs, or failed at once)
    bool reportStreamFailed = false;  // the server's upload report stopped
    // No replacement is left: the stage fails with this error.
    std::optional<Error> stageFails;
  };

  // Everything the set makes its stage objects from.
  struct Context {
    std::shared_ptr<Suite> suite;
    Config::Stage config;  // the threaded stage's
    std::shared_ptr<ThroughputCalculator> calculator;
    std::shared_ptr<ConnectionResolver> initialResolver;
    std::shared_ptr<ConnectionResolver> scaledResolver;  // scaling and replacements
    std::shared_ptr<IStageFactory> stageFactory;
    // Where upload connections add every byte they write, and where transfer
    // connections enrol their delivery gauges.
    std::shared_ptr<std::atomic<uint64_t>> sentBytes;
    std::shared_ptr<DeliveryGauges> gauges;
  };

  explicit ConnectionSet(Context context);

  // The stage starts: where its stage objects report, its statistics and the
  // suite-clock and wall-clock µs of its start. Before anything is added.
  void begin(std::weak_ptr<Events> events, std::shared_ptr<EngineStats::StageStats> stats,
             int64_t startTime, int64_t startWallTime);

  // Adds a counted connection of the scope. Not counted once the set is
  // closed, at 255 connections, or when the stage's type has no stage object.
  // A connection that cannot be made or whose thread cannot start counts as
  // failed at once.
  Verdict add(ConnectionScope scope);
  // The companions, not counted: the server's upload report, with a calculator
  // of its own, and loaded latency, on the stage's calculator.
  void startReportStream();
  void startLoadedLatency();

  // A counted connection that has not ended.
  bool isRunning(uint32_t id);
  // A stage object completed: true when it was the last counted connection
  // running (a companion's completion is not the stage's).
  bool completed(uint32_t id);
  // A stage object failed. A companion stops and the stage's connections go
  // on; a counted connection of a transfer is replaced within the reconnect
  // budget, and any other failure fails the stage.
  Verdict failed(uint32_t id, const Error& error);

  // Counted connections still running.
  uint8_t active() const { return active_; }
  // The calculator of the server's upload report; empty unless it runs.
  const std::shared_ptr<ThroughputCalculator>& reportCalculator() const {
    return reportCalculator_;
  }
  // The upload connections' delivery at `now` (suite-clock µs); what each peer
  // acknowledged is kept once its connection has closed.
  UploadDelivery delivery(int64_t now);

  // Tears down (or only cancels) every stage object, companions too; nothing
  // counts from now on and nothing more is added.
  void close(bool cancelOnly);

 private:
  enum class Role { Connection, ReportStream, LoadedLatency };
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
    // What its peer may hold unread, from the looks at its delivery.
    PeerReceiveBuffer peerBuffer;
  };

  Slot* find(uint32_t id);
  // A stage object for `config` in `slot`; empty when its type has none.
  std::shared_ptr<BaseStage> createStage(const Config::Stage& config,
                                         const std::shared_ptr<ThroughputCalculator>& calculator,
                                         ConnectionScope scope, Role role, Slot& slot);
  // Starts the stage object of `slot` on a thread of its own; false when the
  // thread did not start.
  bool startThread(const Slot& slot);
  void startCompanion(const Config::Stage& config,
                      const std::shared_ptr<ThroughputCalculator>& calculator, Role role);
  // A counted connection failed: a replacement, or the stage's end.
  Verdict connectionFailed(Slot& slot, const Error& error);

  const Context context_;
  std::weak_ptr<Events> events_;
  std::shared_ptr<EngineStats::StageStats> stats_;
  int64_t startTime_ = 0;      // suite-clock µs
  int64_t startWallTime_ = 0;  // wall-clock µs
  std::list<Slot> slots_;      // companions too, in start order
  uint32_t nextId_ = 0;
  uint8_t active_ = 0;
  bool closed_ = false;
  std::shared_ptr<ThroughputCalculator> reportCalculator_;
};

}  // namespace Quarn
