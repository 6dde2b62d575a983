// Wall-clock and monotonic time, and pauses. Everything outside posix/
// reads time and waits for it to pass through these interfaces, so that a fake
// clock in tests both tells the time and moves it on when something pauses.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace Quarn {

class ISystemClock {
 public:
  virtual ~ISystemClock() = default;
  // Wall-clock microseconds since the Unix epoch.
  virtual uint64_t now() = 0;
  // Local "YYYY-MM-DD HH:MM:SS", with ".mmm" when asked.
  virtual std::string timestampText(bool withMilliseconds) = 0;
  // Monotonic microseconds (wall clock when no monotonic clock works).
  virtual uint64_t monotonicNow() = 0;
  virtual int64_t nowMillis() = 0;
  // The clock that monotonicNow reads at the moment of the call.
  virtual std::string monotonicClockName() = 0;
  // Pauses the calling thread for at least `micros` microseconds (a signal does
  // not cut the pause short). Any thread.
  virtual void sleepMicros(uint64_t micros) = 0;
};

// Implements the clock in terms of three primitives that platforms (and tests) provide.
class SystemClockBase : public ISystemClock {
 public:
  // ISystemClock
  uint64_t now() override;
  std::string timestampText(bool withMilliseconds) override;
  uint64_t monotonicNow() override;
  std::string monotonicClockName() override;

  virtual void localTime(struct tm* out, const time_t* seconds) = 0;
  virtual uint64_t wallClockMicros() = 0;
  // `name`, when given, receives the name of the clock that answered.
  virtual uint64_t monotonicMicros(std::shared_ptr<std::string>* name) = 0;
};

extern const std::string kMonotonicClockName;     // "get_clock:monotonic"
extern const std::string kGettimeofdayClockName;  // "gettimeofday"

// True in the first two seconds of a minute (local time).
bool isMinuteStart(SystemClockBase& clock);
// True in the first two seconds of minutes 0, 15, 30 and 45.
bool isQuarterHourStart(SystemClockBase& clock);
// Truncates toward zero.
int64_t microsecondsToSeconds(int64_t microseconds);

}  // namespace Quarn
