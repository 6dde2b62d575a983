/*
 * Checks who holds what, and for how long: guards and their locks, started threads and their
 * tasks, semaphores and their waiters. Counting test doubles record each acquisition and
 * destruction, and a manual factory runs a thread's task only when told to, which makes the order
 * of events fixed. The remaining tests use the POSIX classes with real threads.
 */
#include "platform/Threading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/posix/Threads.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/Deadline.h"
#include "support/platform/ManualThreadFactory.h"

namespace Quarn {
namespace {

// Grants or refuses by a fixed answer and counts the calls, so a release without a matching
// acquisition can be seen.
class CountingLock : public ILock {
 public:
  explicit CountingLock(bool acquire) : acquire_(acquire) {}
  bool lock() override {
    ++locks;
    return acquire_;
  }
  bool unlock() override {
    ++unlocks;
    return true;
  }
  bool tryLock() override { return acquire_; }
  int locks = 0;
  int unlocks = 0;

 private:
  bool acquire_;
};

TEST(ScopedLockTest, ReleasesOnlyWhatItAcquired) {
  auto refused = std::make_shared<CountingLock>(false);
  {
    ScopedLock guard(refused);
    EXPECT_FALSE(guard.locked());
  }
  EXPECT_EQ(refused->locks, 1);
  // The guard has gone out of scope by now, and releasing a lock it never got would have counted
  // here.
  EXPECT_EQ(refused->unlocks, 0);

  auto granted = std::make_shared<CountingLock>(true);
  {
    ScopedLock guard(granted);
    EXPECT_TRUE(guard.locked());
  }
  EXPECT_EQ(granted->unlocks, 1);
}

TEST(ScopedLockTest, EmptyLockWarnsTwice) {
  Testing::ScopedCaptureLogger log;
  {
    ScopedLock guard(nullptr);
    EXPECT_FALSE(guard.locked());
  }
  // Read after the scope closes, because the second warning comes from the guard's destructor.
  ASSERT_EQ(log->lines().size(), 2u);
  EXPECT_EQ(log->lines()[0].message, "Attempting to lock a non-initialized lock.");
  EXPECT_EQ(log->lines()[1].message, "Attempting to unlock a non-initalized lock.");
  EXPECT_EQ(log->lines()[1].level, LogWarning);
}

TEST(ScopedLockTest, RecursiveNestingOnOneThreadAndExclusionAcrossThreads) {
  auto lock = std::make_shared<Posix::Lock>();
  {
    ScopedLock outer(lock);
    ScopedLock inner(lock);
    EXPECT_TRUE(outer.locked());
    EXPECT_TRUE(inner.locked());
    bool otherGotIt = true;
    // The attempt needs a second thread: the lock is recursive, so its owner would simply get it
    // once more.
    std::thread other([&] { otherGotIt = lock->tryLock(); });
    other.join();
    EXPECT_FALSE(otherGotIt);
  }
  bool otherGotIt = false;
  std::thread other([&] {
    otherGotIt = lock->tryLock();
    // The thread that took the lock must also give it back, before it ends.
    if (otherGotIt) lock->unlock();
  });
  other.join();
  EXPECT_TRUE(otherGotIt);
}

// Reports its destruction through a counter that lives outside it, so a test can still read the
// result once the task is gone.
class Task : public Runnable {
 public:
  explicit Task(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~Task() override { ++*destroyed_; }
  void run() override { ran = true; }
  std::atomic<bool> ran{false};

 private:
  std::atomic<int>* destroyed_;
};

TEST(StartThreadTest, FailedStartIsSeenAndTheTaskIsFreed) {
  Testing::ManualThreadFactory factory;
  factory.failNextThreads(1);
  std::atomic<int> destroyed{0};
  auto task = std::make_shared<Task>(&destroyed);
  std::shared_ptr<IThread> thread = startThread(factory, task);
  ASSERT_TRUE(thread);
  EXPECT_FALSE(thread->started());
  EXPECT_EQ(thread->join(), nullptr);
  // One owner is left, the test itself. A copy leaked by the failed start would keep the count at
  // 2 and the task alive.
  EXPECT_EQ(task.use_count(), 1);  // the hand-over copy was released
  task.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(StartThreadTest, TaskOutlivesDroppedHandlesUntilItHasRun) {
  Testing::ManualThreadFactory factory;
  std::atomic<int> destroyed{0};
  auto task = std::make_shared<Task>(&destroyed);
  // Lets the test look at the task after giving up its own share. It is valid only until runNext,
  // which ends the task's life, and is not used after that.
  Task* raw = task.get();
  std::shared_ptr<IThread> thread = startThread(factory, task);
  EXPECT_TRUE(thread->started());
  thread.reset();
  task.reset();
  // Both handles are dropped, so what keeps the task alive is the share held for the thread that
  // has yet to run.
  EXPECT_EQ(destroyed, 0);
  EXPECT_FALSE(raw->ran);
  EXPECT_TRUE(factory.runNext());
  EXPECT_EQ(destroyed, 1);
}

TEST(PosixThreadTest, JoinTwiceReturnsNullAndTheTaskRuns) {
  Posix::ThreadFactory factory;
  std::atomic<int> destroyed{0};
  auto task = std::make_shared<Task>(&destroyed);
  std::shared_ptr<IThread> thread = startThread(factory, task);
  ASSERT_TRUE(thread->started());
  EXPECT_EQ(thread->join(), nullptr);
  EXPECT_TRUE(task->ran);
  // The second call must return at once with the same result; joining a POSIX thread twice is
  // undefined.
  EXPECT_EQ(thread->join(), nullptr);
}

TEST(PosixSemaphoreTest, CountsGateWaiters) {
  Posix::ThreadFactory factory;
  auto two = factory.createSemaphore(2);
  EXPECT_EQ(two->wait(), 0);
  // The initial count of 2 lets two waits through without a post and ends at 0.
  EXPECT_EQ(two->wait(), 0);
  EXPECT_EQ(two->value(), 0);

  auto zero = factory.createSemaphore(0);
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    zero->wait();
    passed = true;
  });
  // Holds whether or not the waiter has reached its wait yet, since nothing has been posted.
  EXPECT_FALSE(passed);
  EXPECT_EQ(zero->post(), 0);
  // Joining comes before the last check, so the waiter has certainly set the flag by then.
  Testing::joinWithin(waiter, "the thread waiting on the posted semaphore");
  EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace Quarn
