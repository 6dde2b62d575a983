/*
 * Makes a pause function that shares ownership of the clock and returns at once for zero.
 */
#include "engine/stages/MeasurementHost.h"

#include "platform/IntervalTimer.h"

namespace Quarn {

PauseFunction systemPause(std::shared_ptr<SuiteClock> clock) {
  return [clock](uint64_t micros) {
    if (micros == 0) return;
    IntervalTimer(clock, micros).sleep();
  };
}

}  // namespace Quarn
