// Threads, locks and semaphores behind interfaces, so that tests can hold and
// order started tasks.
#pragma once

#include <cstdint>
#include <memory>

namespace Quarn {

// A recursive lock.
class ILock {
 public:
  virtual ~ILock() = default;
  virtual bool lock() = 0;
  virtual bool unlock() = 0;
  // True when acquired.
  virtual bool tryLock() = 0;
};

class ISemaphore {
 public:
  virtual ~ISemaphore() = default;
  // Blocks until the count is positive, then takes one. 0 on success.
  virtual int wait() = 0;
  virtual int post() = 0;
  virtual int value() = 0;
};

class IThread {
 public:
  virtual ~IThread() = default;
  // Waits for the thread; a null pointer when it never started or was joined already.
  virtual void* join() = 0;
  // False when the thread could not be created: its task never runs.
  virtual bool started() const = 0;
};

class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void run() = 0;
};

using ThreadEntry = void* (*)(void*);

class IThreadFactory {
 public:
  virtual ~IThreadFactory() = default;
  virtual std::shared_ptr<ILock> createLock() = 0;
  // The returned thread is already running, or reports started() == false.
  virtual std::shared_ptr<IThread> createThread(ThreadEntry entry, void* argument) = 0;
  virtual std::shared_ptr<ISemaphore> createSemaphore(uint32_t initialCount) = 0;
};

// Runs `task` on a new thread. When the thread cannot be created the task's
// extra reference is released at once and the result reports started() == false.
std::shared_ptr<IThread> startThread(IThreadFactory& factory,
                                     const std::shared_ptr<Runnable>& task);

// Holds a lock for its scope; releases it only when it acquired it.
class ScopedLock {
 public:
  explicit ScopedLock(std::shared_ptr<ILock> lock);
  ~ScopedLock();
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  bool locked() const { return locked_; }

 private:
  std::shared_ptr<ILock> lock_;
  bool locked_ = false;
};

}  // namespace Quarn
