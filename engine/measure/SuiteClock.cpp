/*
 * Gives a suite its time from one of two sources, chosen once by mode, and formats wall-clock
 * seconds as UTC text.
 */
#include "engine/measure/SuiteClock.h"

namespace Quarn {

SuiteClock::SuiteClock(uint32_t mode, std::shared_ptr<ISystemClock> clock)
    : mode_(mode), clock_(std::move(clock)) {}

uint64_t SuiteClock::now() const {
  return mode_ == kWallClock ? clock_->now() : clock_->monotonicNow();
}

std::pair<uint64_t, uint64_t> SuiteClock::getClockPair() const {
  // The two clocks are read back to back, since their difference maps suite times to wall-clock
  // times; work in between would shift the converted times.
  uint64_t suiteTime = now();
  int64_t wallMillis = clock_->nowMillis();
  return {suiteTime, static_cast<uint64_t>(wallMillis) * 1000};
}

std::string SuiteClock::getClockText() const {
  return mode_ == kMonotonic ? clock_->monotonicClockName() : std::string();
}

std::string formatUtcTimestamp(time_t seconds) {
  struct tm parts {};
  // gmtime_r: several engine threads format time stamps at once.
  if (gmtime_r(&seconds, &parts) == nullptr) return std::string();
  char buffer[40];
  // strftime returns 0 when the text does not fit, which yields an empty string.
  size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(buffer, length);
}

std::string currentUtcTimestamp(ISystemClock& clock) {
  return formatUtcTimestamp(static_cast<time_t>(clock.now() / 1000000));
}

}  // namespace Quarn
