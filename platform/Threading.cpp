#include "platform/Threading.h"

#include "platform/Logger.h"

namespace Quarn {

ScopedLock::ScopedLock(std::shared_ptr<ILock> lock) : lock_(std::move(lock)) {
  if (lock_) {
    locked_ = lock_->lock();
  } else {
    writeLog(LogWarning, __LINE__, "Attempting to lock a non-initialized lock.");
  }
}

ScopedLock::~ScopedLock() {
  if (lock_) {
    if (locked_) lock_->unlock();
  } else {
    writeLog(LogWarning, __LINE__, "Attempting to unlock a non-initalized lock.");
  }
}

namespace {

void* runTask(void* argument) {
  auto* handed = static_cast<std::shared_ptr<Runnable>*>(argument);
  // Moved out and the carrier freed before the run, so the thread's one reference lasts until
  // run() has returned.
  std::shared_ptr<Runnable> task = std::move(*handed);
  delete handed;
  task->run();
  return nullptr;
}

}  // namespace

std::shared_ptr<IThread> startThread(IThreadFactory& factory,
                                     const std::shared_ptr<Runnable>& task) {
  auto* handed = new std::shared_ptr<Runnable>(task);
  std::shared_ptr<IThread> thread = factory.createThread(&runTask, handed);
  if (!thread || !thread->started()) {
    // The entry never ran, so the hand-over copy is still ours to free.
    delete handed;
  }
  return thread;
}

}  // namespace Quarn
