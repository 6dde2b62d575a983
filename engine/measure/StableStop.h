// The stable-stop rule of a download or upload stage: when the measured speed has
// settled.
#pragma once

#include <cstdint>

#include "engine/config/Engine.h"

namespace Quarn {

// Watches the speed estimate through a fast and a slow exponential moving average
// and holds once they have stayed close for stopCount consecutive 100 ms steps.
// Not locked: its owner (the throughput calculator) calls it under its own lock.
class StableStop {
 public:
  explicit StableStop(const Config::StableStop& settings);

  // Takes `value` (bytes per second) at `t` (µs since the stage start), at most once
  // per 100 ms step of t; steps that were skipped are not made up. Does nothing
  // when the rule is off or already holds.
  void update(int64_t value, int64_t t);
  bool isStable() const { return stable_; }
  bool isEnabled() const { return enabled_; }

 private:
  bool step(float value);

  const bool enabled_;  // isEnabled or isReportEnabled
  uint64_t tick_ = 0;   // the last 100 ms step acted on
  const uint16_t fastPeriod_;
  const uint16_t slowPeriod_;
  const float fastAlpha_;
  const float slowAlpha_;
  const uint16_t stopCount_;
  uint16_t streak_ = 0;
  const uint16_t stopDelta_;
  float fastEma_ = 0;
  float slowEma_ = 0;
  uint16_t count_ = 0;  // values taken
  bool stable_ = false;
};

}  // namespace Quarn
