// The clock a suite measures with, and the UTC time-stamp texts of the engine.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "platform/Clock.h"

namespace Quarn {

// Reads either wall-clock or monotonic microseconds from a system clock. Immutable
// after construction, so one instance is shared by every thread of a suite.
class SuiteClock {
 public:
  enum Mode : uint32_t {
    kWallClock = 1,
    kMonotonic = 2,  // the mode of the engine context's clock
  };

  // Any mode other than kWallClock reads monotonic time.
  SuiteClock(uint32_t mode, std::shared_ptr<ISystemClock> clock);
  virtual ~SuiteClock() = default;

  // Microseconds: wall clock in kWallClock mode, monotonic otherwise.
  uint64_t now() const;
  // now(), then the wall clock in microseconds truncated to whole milliseconds.
  // Stages take it as their start pair to turn suite times into wall-clock times.
  std::pair<uint64_t, uint64_t> getClockPair() const;
  uint32_t getMode() const { return mode_; }
  // The name of the clock monotonic readings come from in kMonotonic mode
  // ("get_clock:monotonic" or "gettimeofday"); empty in other modes.
  std::string getClockText() const;
  const std::shared_ptr<ISystemClock>& getSystemClock() const { return clock_; }

 private:
  const uint32_t mode_;
  const std::shared_ptr<ISystemClock> clock_;
};

// "%Y-%m-%dT%H:%M:%SZ" of a UTC time in seconds; empty when it cannot be formatted.
std::string formatUtcTimestamp(time_t seconds);
// formatUtcTimestamp of the clock's wall-clock time in whole seconds.
std::string currentUtcTimestamp(ISystemClock& clock);

}  // namespace Quarn
