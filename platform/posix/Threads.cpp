/*
 * Wraps pthread mutexes, semaphores and threads for the platform's threading interfaces, with a
 * factory that hands them out as shared pointers. A Thread uses a Lock of its own so that join and
 * the destructor agree on who gives up the pthread handle: it is joined or detached once, and
 * `started_` records whether that is still due.
 */
#include "platform/posix/Threads.h"

#include <cerrno>
#include <cstring>
#include <iostream>

namespace Quarn::Posix {

Lock::Lock() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // Recursive: the owning thread may lock again, and must unlock as many times before another
  // thread gets in.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

Lock::~Lock() { pthread_mutex_destroy(&mutex_); }

bool Lock::lock() { return pthread_mutex_lock(&mutex_) == 0; }

bool Lock::unlock() { return pthread_mutex_unlock(&mutex_) == 0; }

bool Lock::tryLock() { return pthread_mutex_trylock(&mutex_) == 0; }

Semaphore::Semaphore(uint32_t initialCount) : semaphore_(new sem_t) {
  if (sem_init(semaphore_, 0, initialCount) != 0) {
    std::cerr << "Failed to open semaphore: " << std::strerror(errno) << std::endl;
    delete semaphore_;
    semaphore_ = nullptr;
  }
}

Semaphore::~Semaphore() {
  if (semaphore_ != nullptr) {
    sem_destroy(semaphore_);
    delete semaphore_;
  }
}

int Semaphore::wait() {
  // Without a semaphore the wait returns 0 at once instead of blocking, the same value as a
  // successful wait.
  if (semaphore_ == nullptr) return 0;
  int result;
  do {
    result = sem_wait(semaphore_);
  } while (result != 0 && errno == EINTR);
  return result;
}

int Semaphore::post() {
  if (semaphore_ == nullptr) return 0;
  return sem_post(semaphore_);
}

int Semaphore::value() {
  if (semaphore_ == nullptr) return 0;
  int count = 0;
  if (sem_getvalue(semaphore_, &count) != 0) return 0;
  return count;
}

Thread::Thread(ThreadEntry entry, void* argument) : lock_(std::make_shared<Lock>()) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  created_ = pthread_create(&thread_, &attributes, entry, argument) == 0;
  pthread_attr_destroy(&attributes);
  started_ = created_;
}

Thread::~Thread() {
  ScopedLock guard(lock_);
  if (!guard.locked()) std::cerr << "Failed to get lock." << std::endl;
  if (started_) {
    pthread_detach(thread_);
    started_ = false;
  }
}

// Holds the lock while waiting, so a second joiner blocks until the first is done and then gets
// null. Null also stands for a failed pthread_join or a thread that returned null itself.
void* Thread::join() {
  ScopedLock guard(lock_);
  if (!guard.locked()) std::cerr << "Failed to get lock." << std::endl;
  if (!started_) return nullptr;
  void* result = nullptr;
  if (pthread_join(thread_, &result) != 0) return nullptr;
  // Cleared only after a successful join; after a failed one the destructor still detaches the
  // thread.
  started_ = false;
  return result;
}

// Set once in the constructor, so it needs no lock and stays true after a join.
bool Thread::started() const { return created_; }

std::shared_ptr<ILock> ThreadFactory::createLock() { return std::make_shared<Lock>(); }

std::shared_ptr<IThread> ThreadFactory::createThread(ThreadEntry entry, void* argument) {
  return std::make_shared<Thread>(entry, argument);
}

std::shared_ptr<ISemaphore> ThreadFactory::createSemaphore(uint32_t initialCount) {
  return std::make_shared<Semaphore>(initialCount);
}

}  // namespace Quarn::Posix
