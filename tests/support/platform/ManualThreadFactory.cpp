/*
 * Queues thread entries instead of starting threads, and runs them on the test's own thread
 * through runAt(), on which runNext() and runAll() build. A PendingThread is shared by the queue
 * and the ManualThread handle, so the result reaches join() after the task has left the queue.
 * mutex_ guards the queue and the counters but is not held while a task runs.
 */
#include "support/platform/ManualThreadFactory.h"

#include "platform/posix/Threads.h"

namespace Quarn::Testing {

struct ManualThreadFactory::PendingThread {
  ThreadEntry entry = nullptr;
  void* argument = nullptr;
  bool ran = false;
  void* result = nullptr;
};

namespace {

class ManualThread : public IThread {
 public:
  ManualThread(std::shared_ptr<ManualThreadFactory::PendingThread> pending, bool started)
      : pending_(std::move(pending)), started_(started) {}
  void* join() override {
    // Does not wait: joining a task that has not run returns null at once. The result is handed
    // out once, and later joins return null too.
    if (!started_ || !pending_ || !pending_->ran) return nullptr;
    void* result = pending_->result;
    pending_.reset();
    return result;
  }
  bool started() const override { return started_; }

 private:
  std::shared_ptr<ManualThreadFactory::PendingThread> pending_;
  bool started_;
};

}  // namespace

std::shared_ptr<ILock> ManualThreadFactory::createLock() { return std::make_shared<Posix::Lock>(); }

std::shared_ptr<ISemaphore> ManualThreadFactory::createSemaphore(uint32_t initialCount) {
  return std::make_shared<Posix::Semaphore>(initialCount);
}

std::shared_ptr<IThread> ManualThreadFactory::createThread(ThreadEntry entry, void* argument) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A failed creation still returns a handle, with started() false; it is neither queued nor
  // counted in created_.
  if (failures_ > 0) {
    --failures_;
    return std::make_shared<ManualThread>(nullptr, false);
  }
  auto pending = std::make_shared<PendingThread>();
  pending->entry = entry;
  pending->argument = argument;
  pending_.push_back(pending);
  ++created_;
  return std::make_shared<ManualThread>(pending, true);
}

void ManualThreadFactory::failNextThreads(int count) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Replaces the count left from an earlier call instead of adding to it.
  failures_ = count;
}

bool ManualThreadFactory::runAt(size_t index) {
  std::shared_ptr<PendingThread> task;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (index >= pending_.size()) return false;
    task = pending_[index];
    // Removed before it runs, so no task runs twice. Later tasks move up: after runAt(1) on three
    // tasks, the former third is at index 1.
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  // Runs unlocked because the task may itself call createThread, which takes mutex_.
  task->result = task->entry(task->argument);
  task->ran = true;
  return true;
}

bool ManualThreadFactory::runNext() { return runAt(0); }

// Takes the front again after each task, so tasks queued meanwhile run and count too.
int ManualThreadFactory::runAll() {
  int count = 0;
  while (runNext()) ++count;
  return count;
}

size_t ManualThreadFactory::pendingCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return pending_.size();
}

size_t ManualThreadFactory::createdCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return created_;
}

}  // namespace Quarn::Testing
