// POSIX threads, recursive mutexes and unnamed semaphores.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include "platform/Threading.h"

namespace Quarn::Posix {

class Lock : public ILock {
 public:
  Lock();
  ~Lock() override;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // ILock
  bool lock() override;
  bool unlock() override;
  bool tryLock() override;

 private:
  pthread_mutex_t mutex_;
};

class Semaphore : public ISemaphore {
 public:
  explicit Semaphore(uint32_t initialCount);
  ~Semaphore() override;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // ISemaphore
  int wait() override;  // retried when a signal interrupts it
  int post() override;
  int value() override;

 private:
  sem_t* semaphore_ = nullptr;  // null when sem_init failed
};

class Thread : public IThread {
 public:
  Thread(ThreadEntry entry, void* argument);
  ~Thread() override;  // detaches a thread nobody joined

  // IThread
  void* join() override;
  bool started() const override;

 private:
  pthread_t thread_{};
  std::shared_ptr<ILock> lock_;
  bool created_ = false;  // pthread_create succeeded
  bool started_ = false;  // guarded by lock_: neither joined nor detached yet
};

class ThreadFactory : public IThreadFactory {
 public:
  // IThreadFactory
  std::shared_ptr<ILock> createLock() override;
  std::shared_ptr<IThread> createThread(ThreadEntry entry, void* argument) override;
  std::shared_ptr<ISemaphore> createSemaphore(uint32_t initialCount) override;
};

}  // namespace Quarn::Posix
