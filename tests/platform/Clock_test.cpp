/*
 * Pins down how the clock formats, converts and waits, mostly on a fake clock whose wall and
 * monotonic times the tests set themselves, so exact values can be expected. The POSIX clock is
 * used directly only for comparisons that hold at any time of day, or through a subclass with a
 * fixed wall time. Pauses are checked on both: the real clock has to let time pass, while the fake
 * one advances its two times together and records each request.
 */
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include "platform/posix/SystemClock.h"
#include "support/platform/FakeClock.h"

namespace Quarn {
namespace {

using Testing::FakeClock;
using Testing::utcMicros;

TEST(ClockTest, TimestampTexts) {
  FakeClock clock(utcMicros(2021, 3, 4, 5, 6, 7, 89));
  EXPECT_EQ(clock.timestampText(false), "2021-03-04 05:06:07");
  EXPECT_EQ(clock.timestampText(true), "2021-03-04 05:06:07.089");
  // The added 999 microseconds make 5.999 ms, which must print as .005: the text cuts the fraction
  // off and does not round.
  clock.setWall(utcMicros(2021, 3, 4, 5, 6, 7, 5) + 999);
  EXPECT_EQ(clock.timestampText(true), "2021-03-04 05:06:07.005");
}

TEST(ClockTest, MonotonicFallsBackToTheWallClockByName) {
  FakeClock clock(5000000, 123);
  EXPECT_EQ(clock.monotonicNow(), 123u);
  EXPECT_EQ(clock.monotonicClockName(), "get_clock:monotonic");
  clock.setMonotonicBroken(true);
  EXPECT_EQ(clock.monotonicNow(), 5000000u);
  EXPECT_EQ(clock.monotonicClockName(), "gettimeofday");
}

TEST(ClockTest, MinuteAndQuarterHourStarts) {
  struct Case {
    int minute, second;
    bool minuteStart, quarterStart;
  };
  // A start is second 0 or 1 of the minute, and a quarter start also needs a minute divisible by
  // 15: 16:01 counts as the first only, 15:01 as both.
  const Case cases[] = {{16, 0, true, false}, {16, 1, true, false},  {16, 2, false, false},
                        {15, 1, true, true},  {15, 2, false, false}, {0, 0, true, true},
                        {45, 1, true, true},  {30, 59, false, false}};
  for (const Case& c : cases) {
    FakeClock clock(utcMicros(2024, 5, 1, 12, c.minute, c.second, 500));
    EXPECT_EQ(isMinuteStart(clock), c.minuteStart) << c.minute << ":" << c.second;
    EXPECT_EQ(isQuarterHourStart(clock), c.quarterStart) << c.minute << ":" << c.second;
  }
}

TEST(ClockTest, MicrosecondsToSecondsTruncatesTowardZero) {
  EXPECT_EQ(microsecondsToSeconds(1999999), 1);
  EXPECT_EQ(microsecondsToSeconds(-1999999), -1);
  EXPECT_EQ(microsecondsToSeconds(0), 0);
}

class FixedPosixClock : public Posix::SystemClock {
 public:
  uint64_t wallClockMicros() override { return 1700000000001500ull; }
};

TEST(ClockTest, PosixNowMillisTruncates) {
  FixedPosixClock clock;
  EXPECT_EQ(clock.nowMillis(), 1700000000001);
  Posix::SystemClock real;
  EXPECT_EQ(real.monotonicClockName(), "get_clock:monotonic");
  uint64_t first = real.monotonicNow();
  EXPECT_GE(real.monotonicNow(), first);
}

// A real pause lasts at least its length; a fake one moves the fake clock on instead.
TEST(ClockTest, PausesWaitOrMoveTheFakeClockOn) {
  Posix::SystemClock real;
  const uint64_t before = real.monotonicNow();
  real.sleepMicros(20000);
  EXPECT_GE(real.monotonicNow() - before, 20000u);

  FakeClock fake(1000, 5000);
  std::vector<uint64_t> seen;
  // The sum shows when the hook runs: after the first pause it sees 5250 + 250 = 5500, whereas a
  // hook called before the move would record 5250.
  fake.onSleep([&](uint64_t micros) { seen.push_back(fake.monotonicNow() + micros); });
  fake.sleepMicros(250);
  fake.sleepMicros(0);
  EXPECT_EQ(1250u, fake.now());
  EXPECT_EQ(5250u, fake.monotonicNow());
  EXPECT_EQ((std::vector<uint64_t>{250, 0}), fake.sleeps());
  EXPECT_EQ((std::vector<uint64_t>{5500, 5250}), seen) << "the hook runs after the clock moved";
}

}  // namespace
}  // namespace Quarn
