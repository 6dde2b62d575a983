// The connection-count target of a download or upload stage with scaling on.
#pragma once

#include <cstdint>

#include "engine/config/Engine.h"

namespace Quarn {

// How many connections a stage should have for its speed and the idle latency.
class ConnectionScaler {
 public:
  explicit ConnectionScaler(const Config::Scaling& settings) : settings_(settings) {}

  // Scaling is enabled and the latency is known.
  bool isActive(int64_t latencyMicros) const;
  // bandwidth / (scalingFactor bytes per round trip), truncated and kept within
  // 0..maxConnections; maxConnections when scalingFactor is 0; 0 when not active.
  uint8_t targetConnections(int64_t bandwidth, int64_t latencyMicros) const;

 private:
  const Config::Scaling settings_;
};

}  // namespace Quarn
