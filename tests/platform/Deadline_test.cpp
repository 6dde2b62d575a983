// The bounds that keep tests and fixtures from hanging (tests/support/platform/Deadline.h).
#include "support/platform/Deadline.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace Quarn::Testing {
namespace {

TEST(WatchdogDeathTest, AScopeThatOutlivesItsLimitEndsTheProcessNamingTheWait) {
  // This style runs the test binary anew for the child instead of continuing in a bare fork, which
  // is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Watchdog watchdog("the peer's answer", Millis(50), [] { return "stderr so far"; });
        pause();
      },
      ::testing::ExitedWithCode(1),
      "Timed out after 50 ms waiting for the peer's answer\nstderr so far");
}

TEST(WatchdogTest, ScopesThatEndInTimeLeaveTheProcessAlone) {
  Watchdog outer("the whole test", Millis(kEventWaitMillis));
  // Each `inner` is destroyed at the end of its pass, so a hundred deadlines are set and withdrawn
  // while `outer` stays.
  for (int i = 0; i < 100; ++i) Watchdog inner("nothing", Millis(kEventWaitMillis));
  // The watcher is left with `outer` alone; its later deadline must not fire either.
  std::this_thread::sleep_for(Millis(20));
}

TEST(ReapChildTest, AChildThatDoesNotEndIsKilledAtTheLimit) {
  const pid_t sleeper = fork();
  // The child must leave by _exit, which skips the exit handlers and buffered output it inherited
  // from the test process.
  if (sleeper == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(sleeper, 0);
  bool killed = false;
  // A child ended by a signal is reported as in a shell: 128 + 9 = 137 for SIGKILL.
  EXPECT_EQ(reapChild(sleeper, Millis(50), &killed), 128 + SIGKILL);
  EXPECT_TRUE(killed);

  const pid_t quick = fork();
  if (quick == 0) _exit(7);
  ASSERT_GT(quick, 0);
  EXPECT_EQ(reapChild(quick, Millis(kEventWaitMillis), &killed), 7);
  // The flag was still true from the first child, so this shows that reapChild also clears it.
  EXPECT_FALSE(killed);
  EXPECT_EQ(reapChild(quick, Millis(0)), -1);  // reaped already
}

TEST(WaitUntilTest, TrueOnceTheConditionHoldsFalseAfterTheLimit) {
  int polls = 0;
  EXPECT_TRUE(waitUntil([&] { return ++polls == 3; }, Millis(kEventWaitMillis)));
  // Polling stops at the first true; another call would make this 4.
  EXPECT_EQ(polls, 3);
  EXPECT_FALSE(waitUntil([] { return false; }, Millis(20)));
}

}  // namespace
}  // namespace Quarn::Testing
