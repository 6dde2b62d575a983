// The monitor of a download or upload stage, on a thread of its own: at each
// progress interval it has the stage report its combined progress, ends the
// stage when progress reaches 1.0 or the stable-stop rule holds, and during the
// first half of the stage adds connections when the speed and the idle latency
// call for them (connection scaling).
//
// No lock of its own. The loop runs without the stage's lock and sleeps
// between ticks; each Host call of the loop takes that lock itself, and the
// tick and scaling run with it held.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/config/Engine.h"
#include "engine/config/Stage.h"
#include "engine/measure/ConnectionScaler.h"
#include "engine/measure/Reading.h"
#include "platform/IntervalTimer.h"

namespace Quarn {

class StageMonitor {
 public:
  // One scaling step per this much stage time at most.
  static constexpr int64_t kScalingPeriodMicros = 500000;

  // What the monitor asks of the stage it watches (the threaded stage).
  class Host {
   public:
    virtual ~Host() = default;
    // The loop's, each under the stage's lock: whether the stage is over, and one tick.
    virtual bool isFinished() = 0;
    virtual void monitorTick() = 0;
    // The rest with the stage's lock held.
    // The stage has ended (by its connections, a failure, a teardown or the monitor).
    virtual bool hasEnded() = 0;
    // Brings the stage's counts up to now; false while none has started.
    virtual bool advanceCounts() = 0;
    // The stage's combined reading.
    virtual Reading currentReading() = 0;
    virtual void reportProgress(const Reading& reading) = 0;
    // Ends the stage with its final reading.
    virtual void finish() = 0;
    virtual uint8_t activeConnections() = 0;
    // The idle latency the suite measured (µs); none before a latency stage completed.
    virtual std::optional<int64_t> idleLatency() = 0;
    // Adds a scaled connection; false once the stage has ended.
    virtual bool addScaledConnection() = 0;
  };

  // `type`: the stage's; `scaling`: the settings of its direction.
  StageMonitor(StageType type, const Config::Scaling& scaling, bool stableStopEnabled);

  // The monitor loop: a tick per interval of `timer` until the stage is over.
  // Monitor thread.
  void run(Host& host, IntervalTimer& timer);
  // One pass: progress, the end by progress or the stable-stop rule, scaling.
  void tick(Host& host);
  // Connection scaling for the reading `r`: at most one step per 500 ms of
  // stage time during the first half of the stage, up to the target the
  // latency result and the speed give.
  void scale(Host& host, const Reading& r);

 private:
  const StageType type_;
  const Config::Scaling scaling_;
  const ConnectionScaler scaler_;
  const bool stableStopEnabled_;
  // 500-ms periods of the stage the last scaling check has seen; only grows.
  uint64_t scalingTicks_ = 0;
};

}  // namespace Quarn
