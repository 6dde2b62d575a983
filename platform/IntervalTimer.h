// The sleep between passes of the monitor and smoothing loops.
#pragma once

#include <cstdint>
#include <memory>

namespace Quarn {

class SuiteClock;

class IntervalTimer {
 public:
  // Intervals must stay below 2^32 microseconds.
  IntervalTimer(std::shared_ptr<SuiteClock> clock, uint64_t intervalMicros);
  virtual ~IntervalTimer() = default;

  // Pauses the calling thread for one interval and returns the interval. Tests
  // override it to advance a fake clock instead.
  virtual uint64_t sleep();

  uint64_t interval() const { return interval_; }
  const std::shared_ptr<SuiteClock>& clock() const { return clock_; }

 private:
  std::shared_ptr<SuiteClock> clock_;
  uint64_t interval_;
};

}  // namespace Quarn
