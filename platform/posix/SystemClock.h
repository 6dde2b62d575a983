#pragma once

#include "platform/Clock.h"

namespace Quarn::Posix {

class SystemClock : public SystemClockBase {
 public:
  // ISystemClock
  int64_t nowMillis() override;
  void sleepMicros(uint64_t micros) override;

  // SystemClockBase
  void localTime(struct tm* out, const time_t* seconds) override;
  uint64_t wallClockMicros() override;
  uint64_t monotonicMicros(std::shared_ptr<std::string>* name) override;
};

// Pauses the calling thread; the one place that sleeps.
void sleepMicros(uint64_t microseconds);

}  // namespace Quarn::Posix
