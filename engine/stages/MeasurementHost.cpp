#include "engine/stages/MeasurementHost.h"

#include <utility>

#include <boost/random/uniform_int_distribution.hpp>

#include "platform/IntervalTimer.h"

namespace Quarn {

uint64_t drawUniform(IMeasurementHost& host, uint64_t min, uint64_t max) {
  if (min > max) std::swap(min, max);
  if (min == max) return min;
  ScopedLock guard(host.getLock());
  boost::random::uniform_int_distribution<uint64_t> distribution(min, max);
  return distribution(host.getRandom());
}

PauseFunction systemPause(std::shared_ptr<SuiteClock> clock) {
  return [clock](uint64_t micros) {
    if (micros == 0) return;
    IntervalTimer(clock, micros).sleep();
  };
}

}  // namespace Quarn
