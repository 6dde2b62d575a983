#include "engine/measure/StableStop.h"

#include <gtest/gtest.h>

namespace Quarn {
namespace {

Config::StableStop enabledSettings() {
  Config::StableStop settings;
  settings.isEnabled = true;
  return settings;
}

// Feeds `value` at steps 1, 2, ... (100 ms apart); returns the first step at which
// the rule holds, or 0 when it never does within `steps`.
int firstStableStep(StableStop& rule, int steps, int64_t (*value)(int step)) {
  for (int i = 1; i <= steps; ++i) {
    rule.update(value(i), i * 100000);
    if (rule.isStable()) return i;
  }
  return 0;
}

TEST(StableStopTest, ConstantValuesHoldAtStep36) {
  StableStop rule(enabledSettings());
  EXPECT_EQ(firstStableStep(rule, 100, [](int) -> int64_t { return 12500000; }), 36);

  // Only the report flag switches it on too.
  Config::StableStop reportOnly;
  reportOnly.isReportEnabled = true;
  StableStop reporting(reportOnly);
  EXPECT_EQ(firstStableStep(reporting, 100, [](int) -> int64_t { return 12500000; }), 36);
}

TEST(StableStopTest, NotStableAtStep35) {
  StableStop rule(enabledSettings());
  for (int i = 1; i <= 35; ++i) rule.update(5000000, i * 100000);
  EXPECT_FALSE(rule.isStable());
  rule.update(5000000, 36 * 100000);
  EXPECT_TRUE(rule.isStable());
}

TEST(StableStopTest, DisabledOrZeroNeverHolds) {
  StableStop disabled{Config::StableStop()};
  EXPECT_FALSE(disabled.isEnabled());
  EXPECT_EQ(firstStableStep(disabled, 200, [](int) -> int64_t { return 12500000; }), 0);

  StableStop zeros(enabledSettings());
  EXPECT_EQ(firstStableStep(zeros, 200, [](int) -> int64_t { return 0; }), 0);
}

TEST(StableStopTest, BrokenStreakStartsAgain) {
  // A jump at step 30 pulls the averages apart: the streak resets and the rule
  // holds only after the averages have come together again.
  StableStop rule(enabledSettings());
  int step =
      firstStableStep(rule, 400, [](int i) -> int64_t { return i == 30 ? 50000000 : 10000000; });
  EXPECT_GT(step, 36);

  // Values alternating by 20% never settle.
  StableStop jumpy(enabledSettings());
  EXPECT_EQ(
      firstStableStep(jumpy, 400, [](int i) -> int64_t { return i % 2 ? 9000000 : 11000000; }), 0);
}

TEST(StableStopTest, ActsOncePer100MillisecondStep) {
  // Three updates in one step count once: 36 steps still need 3.6 s.
  StableStop rule(enabledSettings());
  for (int i = 1; i <= 35; ++i) {
    rule.update(5000000, i * 100000);
    rule.update(5000000, i * 100000 + 10);
    rule.update(5000000, i * 100000 + 99999);
  }
  EXPECT_FALSE(rule.isStable());

  // Skipped steps are not made up: an update at 0.25 s after one at 0.1 s counts
  // once, and the next step is 0.3 s.
  StableStop skipping(enabledSettings());
  skipping.update(5000000, 0);       // before the first step: ignored
  skipping.update(5000000, 100000);  // step 1
  skipping.update(5000000, 250000);  // step 2 (tick 2)
  skipping.update(5000000, 299999);  // still tick 2: ignored
  int taken = 2;
  int64_t t = 300000;
  while (!skipping.isStable()) {
    skipping.update(5000000, t);
    ++taken;
    t += 100000;
    ASSERT_LT(taken, 100);
  }
  EXPECT_EQ(taken, 36);
}

TEST(StableStopTest, OnceStableStaysStable) {
  StableStop rule(enabledSettings());
  firstStableStep(rule, 36, [](int) -> int64_t { return 5000000; });
  ASSERT_TRUE(rule.isStable());
  for (int i = 37; i < 60; ++i) rule.update(i * 1000000000LL, i * 100000);
  EXPECT_TRUE(rule.isStable());
}

}  // namespace
}  // namespace Quarn
