// A thread factory whose threads run only when the test says so, in the order
// it chooses. Locks and semaphores are real (POSIX).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Threading.h"

namespace Quarn::Testing {

class ManualThreadFactory : public IThreadFactory {
 public:
  struct PendingThread;

  // IThreadFactory
  std::shared_ptr<ILock> createLock() override;
  std::shared_ptr<IThread> createThread(ThreadEntry entry, void* argument) override;
  std::shared_ptr<ISemaphore> createSemaphore(uint32_t initialCount) override;

  // The next `count` thread creations fail.
  void failNextThreads(int count);

  // Runs the oldest task that has not run yet, on the calling thread. False when none waits.
  bool runNext();
  // Runs the task at `index` of those not run yet.
  bool runAt(size_t index);
  // Runs tasks until none is waiting (including tasks started by tasks). A task
  // that never runs leaks what startThread handed it, so tests run them all.
  int runAll();
  size_t pendingCount();
  size_t createdCount();

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<PendingThread>> pending_;
  size_t created_ = 0;
  int failures_ = 0;
};

}  // namespace Quarn::Testing
