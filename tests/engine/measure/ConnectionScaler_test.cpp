/*
 * Checks how many connections the scaler asks for, given a measured bandwidth and latency,
 * including its limits and the cases with no usable measurement.
 */
#include "engine/measure/ConnectionScaler.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace Quarn {
namespace {

TEST(ConnectionScalerTest, TargetsTable) {
  struct Case {
    bool enabled;
    uint64_t factor;
    uint8_t maxConnections;
    int64_t bandwidth, latency;
    uint8_t expected;
  };
  // The target is bandwidth times latency in seconds, divided by the factor. In the first row
  // 12500000 * 0.02 = 250000 bytes, and 250000 / 100000 = 2.5 is cut to 2. At 4999999 B/s the
  // quotient is just under 1 and becomes 0.
  const Case cases[] = {
      {true, 100000, 22, 12500000, 20000, 2},
      {true, 100000, 22, 12500000, 200000, 22},  // 25, capped
      {true, 100000, 22, 12500000, 0, 0},        // latency unknown
      {true, 100000, 22, 12500000, -5, 0},
      {false, 100000, 22, 12500000, 20000, 0},     // scaling off
      {true, 0, 22, 12500000, 20000, 22},          // no factor: the maximum
      {true, 100000, 22, 4999999, 20000, 0},       // truncated toward zero
      {true, 100000, 22, -12500000, 20000, 0},     // a negative speed is no target
      {true, 100000, 255, INT64_MAX, 20000, 255},  // far beyond u8: clamped, not wrapped
      {true, 100000, 22, INT64_MAX, INT64_MAX, 22},
      {true, 1, 22, 1000, 1, 0},
      {true, 100000, 0, 12500000, 200000, 0},
  };
  for (const Case& c : cases) {
    Config::Scaling settings;
    settings.isScalingEnabled = c.enabled;
    settings.scalingFactor = c.factor;
    settings.maxConnections = c.maxConnections;
    ConnectionScaler scaler(settings);
    EXPECT_EQ(scaler.targetConnections(c.bandwidth, c.latency), c.expected)
        << c.bandwidth << " B/s, " << c.latency << " us, factor " << c.factor;
  }
  Config::Scaling on;
  on.isScalingEnabled = true;
  EXPECT_TRUE(ConnectionScaler(on).isActive(1));
  // Enabled settings are not enough: with an argument of 0 the scaler stays inactive.
  EXPECT_FALSE(ConnectionScaler(on).isActive(0));
}

}  // namespace
}  // namespace Quarn
