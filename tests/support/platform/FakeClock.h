// A clock that tests set by hand. Local time is UTC so texts compare exactly.
// A pause moves the clock on by its length instead of waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace Quarn::Testing {

class FakeClock : public SystemClockBase {
 public:
  explicit FakeClock(uint64_t wallMicros = 0, uint64_t monotonicMicros = 0)
      : wall_(wallMicros), monotonic_(monotonicMicros) {}

  void setWall(uint64_t micros) { wall_ = micros; }
  void setMonotonic(uint64_t micros) { monotonic_ = micros; }
  // Advances both clocks.
  void advance(uint64_t micros) {
    wall_ += micros;
    monotonic_ += micros;
  }
  void setMonotonicBroken(bool broken) { monotonicBroken_ = broken; }
  // Called at every pause with its length, after the clock has moved on (e.g.
  // to change what the pausing code finds when it wakes).
  void onSleep(std::function<void(uint64_t micros)> hook);
  // Every pause so far, in microseconds, in call order.
  std::vector<uint64_t> sleeps();

  // ISystemClock
  int64_t nowMillis() override { return static_cast<int64_t>(wall_.load() / 1000); }
  // Advances both clocks by `micros`, then calls the hook.
  void sleepMicros(uint64_t micros) override;

  // SystemClockBase
  void localTime(struct tm* out, const time_t* seconds) override { gmtime_r(seconds, out); }
  uint64_t wallClockMicros() override { return wall_; }
  uint64_t monotonicMicros(std::shared_ptr<std::string>* name) override {
    if (monotonicBroken_) {
      if (name) *name = std::make_shared<std::string>(kGettimeofdayClockName);
      return wall_;
    }
    if (name) *name = std::make_shared<std::string>(kMonotonicClockName);
    return monotonic_;
  }

 private:
  std::atomic<uint64_t> wall_;
  std::atomic<uint64_t> monotonic_;
  std::atomic<bool> monotonicBroken_{false};
  std::mutex mutex_;
  std::function<void(uint64_t)> sleepHook_;  // guarded by mutex_
  std::vector<uint64_t> sleeps_;             // guarded by mutex_
};

// Wall-clock microseconds of a UTC date and time.
uint64_t utcMicros(int year, int month, int day, int hour, int minute, int second, int millis = 0);

}  // namespace Quarn::Testing
