/*
 * Turns a measured speed and latency into a connection count by dividing the bandwidth by what one
 * connection carries at one scalingFactor per round trip.
 */
#include "engine/measure/ConnectionScaler.h"

#include <cmath>

namespace Quarn {

bool ConnectionScaler::isActive(int64_t latencyMicros) const {
  return settings_.isScalingEnabled && latencyMicros > 0;
}

uint8_t ConnectionScaler::targetConnections(int64_t bandwidth, int64_t latencyMicros) const {
  if (!isActive(latencyMicros)) return 0;
  const double perConnection = static_cast<double>(settings_.scalingFactor) /
                               (static_cast<double>(latencyMicros) / 1000000.0);
  // A scalingFactor of 0 ends here, before it could become a divisor.
  if (!(perConnection > 0.0)) return settings_.maxConnections;
  // With a factor of 65536 and 20000 µs, one connection carries 3276800 bytes per second, so
  // 12500000 gives 3.8 and the target 3.
  const double target = std::trunc(static_cast<double>(bandwidth) / perConnection);
  // Clamped before the narrowing: a negative or huge quotient has no u8 value.
  if (!(target > 0.0)) return 0;
  if (target >= static_cast<double>(settings_.maxConnections)) return settings_.maxConnections;
  return static_cast<uint8_t>(target);
}

}  // namespace Quarn
