/*
 * Checks which clock each mode of SuiteClock reads, how it pairs suite time with wall time, and
 * how UTC times are written, all on a fake clock with fixed values.
 */
#include "engine/measure/SuiteClock.h"

#include <gtest/gtest.h>

#include "support/platform/FakeClock.h"

namespace Quarn {
namespace {

using Testing::FakeClock;
using Testing::utcMicros;

TEST(SuiteClockTest, ModesChooseTheClock) {
  auto clock = std::make_shared<FakeClock>(utcMicros(2024, 1, 2, 3, 4, 5, 678) + 901, 42000123);
  SuiteClock wall(SuiteClock::kWallClock, clock);
  SuiteClock monotonic(SuiteClock::kMonotonic, clock);
  // A mode that is neither of the two named ones falls back to the monotonic clock.
  SuiteClock other(7, clock);

  EXPECT_EQ(wall.now(), utcMicros(2024, 1, 2, 3, 4, 5, 678) + 901);
  EXPECT_EQ(monotonic.now(), 42000123u);
  EXPECT_EQ(other.now(), 42000123u);
  EXPECT_EQ(monotonic.getMode(), 2u);

  EXPECT_EQ(wall.getClockText(), "");
  EXPECT_EQ(other.getClockText(), "");
  EXPECT_EQ(monotonic.getClockText(), "get_clock:monotonic");
  // Only the text changes to name the fallback; it is worked out at the time of the call.
  clock->setMonotonicBroken(true);
  EXPECT_EQ(monotonic.getClockText(), "gettimeofday");
}

TEST(SuiteClockTest, ClockPairIsSuiteTimeThenWholeWallMilliseconds) {
  auto clock = std::make_shared<FakeClock>(utcMicros(2024, 1, 2, 3, 4, 5, 678) + 901, 42000123);
  SuiteClock monotonic(SuiteClock::kMonotonic, clock);
  auto pair = monotonic.getClockPair();
  EXPECT_EQ(pair.first, 42000123u);
  // The wall clock stands 901 us past this millisecond, and the pair drops them.
  EXPECT_EQ(pair.second, utcMicros(2024, 1, 2, 3, 4, 5, 678));
  EXPECT_EQ(pair.second % 1000, 0u);
}

TEST(UtcTimestampTest, Formats) {
  EXPECT_EQ(formatUtcTimestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatUtcTimestamp(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(formatUtcTimestamp(2147483647), "2038-01-19T03:14:07Z");
  FakeClock clock(utcMicros(2023, 12, 31, 23, 59, 59, 999));
  // The 999 milliseconds are cut off; rounding would move the text into the next year.
  EXPECT_EQ(currentUtcTimestamp(clock), "2023-12-31T23:59:59Z");
}

}  // namespace
}  // namespace Quarn
