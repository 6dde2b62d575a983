#include "support/platform/FakeClock.h"

namespace Quarn::Testing {

void FakeClock::onSleep(std::function<void(uint64_t)> hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  sleepHook_ = std::move(hook);
}

std::vector<uint64_t> FakeClock::sleeps() {
  std::lock_guard<std::mutex> guard(mutex_);
  return sleeps_;
}

void FakeClock::sleepMicros(uint64_t micros) {
  advance(micros);
  std::function<void(uint64_t)> hook;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    sleeps_.push_back(micros);
    hook = sleepHook_;
  }
  if (hook) hook(micros);
}

uint64_t utcMicros(int year, int month, int day, int hour, int minute, int second, int millis) {
  struct tm parts {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the fields as UTC; mktime would make the result depend on the machine's time
  // zone.
  time_t seconds = timegm(&parts);
  return static_cast<uint64_t>(seconds) * 1000000u + static_cast<uint64_t>(millis) * 1000u;
}

}  // namespace Quarn::Testing
