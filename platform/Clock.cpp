/*
 * Derives wall-clock readings, monotonic readings and local-time text from three primitives that a
 * subclass supplies, and keeps nothing between calls.
 */
#include "platform/Clock.h"

#include <boost/format.hpp>

namespace Quarn {

const std::string kMonotonicClockName = "get_clock:monotonic";
const std::string kGettimeofdayClockName = "gettimeofday";

uint64_t SystemClockBase::now() { return wallClockMicros(); }

uint64_t SystemClockBase::monotonicNow() { return monotonicMicros(nullptr); }

std::string SystemClockBase::monotonicClockName() {
  // The name comes from a fresh reading whose time is thrown away; a primitive that leaves the
  // pointer empty yields an empty string.
  std::shared_ptr<std::string> name;
  monotonicMicros(&name);
  return name ? *name : std::string();
}

std::string SystemClockBase::timestampText(bool withMilliseconds) {
  uint64_t t = now();
  // Both parts come from one reading, so they belong to the same instant. They are truncated:
  // 1700000000123456 gives 1700000000 seconds and 123 milliseconds.
  time_t seconds = static_cast<time_t>(t / 1000000);
  int milliseconds = static_cast<int>((t / 1000) % 1000);
  struct tm parts {};
  localTime(&parts, &seconds);
  char buffer[100];
  size_t length = std::strftime(buffer, sizeof buffer, "%F %T", &parts);
  std::string text(buffer, length);
  if (!withMilliseconds) return text;
  return (boost::format("%s.%03d") % text % milliseconds).str();
}

namespace {

struct tm currentLocalTime(SystemClockBase& clock) {
  // Dropping the microseconds keeps 59.999999 in second 59, so a minute never appears to start
  // early.
  time_t seconds = static_cast<time_t>(clock.now() / 1000000);
  struct tm parts {};
  clock.localTime(&parts, &seconds);
  return parts;
}

}  // namespace

bool isMinuteStart(SystemClockBase& clock) {
  struct tm parts = currentLocalTime(clock);
  return parts.tm_sec == 0 || parts.tm_sec == 1;
}

bool isQuarterHourStart(SystemClockBase& clock) {
  struct tm parts = currentLocalTime(clock);
  return (parts.tm_sec == 0 || parts.tm_sec == 1) && parts.tm_min % 15 == 0;
}

int64_t microsecondsToSeconds(int64_t microseconds) { return microseconds / 1000000; }

}  // namespace Quarn
