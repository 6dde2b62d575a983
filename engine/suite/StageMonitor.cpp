#include "engine/suite/StageMonitor.h"

#include <algorithm>

namespace Quarn {

StageMonitor::StageMonitor(StageType type, const Config::Scaling& scaling, bool stableStopEnabled)
    : type_(type), scaling_(scaling), scaler_(scaling), stableStopEnabled_(stableStopEnabled) {}

void StageMonitor::run(Host& host, IntervalTimer& timer) {
  while (!host.isFinished()) {
    host.monitorTick();
    // A plain sleep: the time a tick takes is not subtracted.
    timer.sleep();
  }
}

void StageMonitor::tick(Host& host) {
  // The stage may have ended between the loop's check and this tick.
  if (host.hasEnded() || !host.advanceCounts()) return;
  const Reading r = host.currentReading();
  if (r.progress >= 1.0) {
    host.finish();
    return;
  }
  host.reportProgress(r);
  if (host.hasEnded()) return;
  if (!stableStopEnabled_ || !r.snapshot.set) {
    scale(host, r);
    return;
  }
  // The stable-stop rule holds: the stage ends early.
  host.finish();
}

void StageMonitor::scale(Host& host, const Reading& r) {
  if (host.hasEnded() || !scaling_.isScalingEnabled || r.progress > 0.5) return;
  // A clock that stepped back gives a negative elapsed time, which must not
  // push the next step out of reach.
  if (r.elapsed < 0) return;
  if (static_cast<uint64_t>(r.elapsed) < kScalingPeriodMicros * (scalingTicks_ + 1)) return;
  scalingTicks_ = static_cast<uint64_t>(r.elapsed / kScalingPeriodMicros);
  if (type_ != StageType::Download && type_ != StageType::Upload) return;

  const std::optional<int64_t> latency = host.idleLatency();
  if (!latency || !scaler_.isActive(*latency)) return;
  const uint8_t target = scaler_.targetConnections(r.bandwidth, *latency);
  const uint8_t active = host.activeConnections();
  if (target <= active) return;
  const uint8_t missing = static_cast<uint8_t>(target - active);
  const uint8_t toAdd = std::min(scaling_.maxConnections, missing);
  for (uint8_t i = 0; i < toAdd; ++i) {
    if (!host.addScaledConnection()) return;
  }
}

}  // namespace Quarn
