#include "platform/posix/SystemClock.h"

#include <sys/time.h>
#include <time.h>

#include <cerrno>

#include "platform/IntervalTimer.h"

namespace Quarn::Posix {

int64_t SystemClock::nowMillis() {
  // The cast drops the fraction: 1999 microseconds give 1.
  return static_cast<int64_t>(static_cast<double>(wallClockMicros()) / 1000.0);
}

void SystemClock::sleepMicros(uint64_t micros) { Posix::sleepMicros(micros); }

void SystemClock::localTime(struct tm* out, const time_t* seconds) { localtime_r(seconds, out); }

uint64_t SystemClock::wallClockMicros() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t SystemClock::monotonicMicros(std::shared_ptr<std::string>* name) {
  struct timespec ts {};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
    // The name tells the caller which clock the value came from; values from the two clocks must
    // not be subtracted from each other.
    if (name) *name = std::make_shared<std::string>(kMonotonicClockName);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  }
  if (name) *name = std::make_shared<std::string>(kGettimeofdayClockName);
  return wallClockMicros();
}

void sleepMicros(uint64_t microseconds) {
  struct timespec request {};
  request.tv_sec = static_cast<time_t>(microseconds / 1000000);
  request.tv_nsec = static_cast<long>((microseconds % 1000000) * 1000);
  // nanosleep writes the unslept rest back into `request`, so a signal does not lengthen the
  // pause.
  while (nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

}  // namespace Quarn::Posix

namespace Quarn {

IntervalTimer::IntervalTimer(std::shared_ptr<SuiteClock> clock, uint64_t intervalMicros)
    : clock_(std::move(clock)), interval_(intervalMicros) {}

uint64_t IntervalTimer::sleep() {
  Posix::sleepMicros(interval_);
  // The nominal interval, not a measured one.
  return interval_;
}

}  // namespace Quarn
