// A thread factory whose locks record the order in which each thread takes them:
// for every acquisition, the locks the same thread already held. Tests check a
// lock-order rule against the recorded pairs, or that no two locks were ever taken
// in both orders. Threads and semaphores come from the wrapped factory.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "platform/Threading.h"

namespace Quarn::Testing {

class LockOrderRecorder : public IThreadFactory,
                          public std::enable_shared_from_this<LockOrderRecorder> {
 public:
  // Made with std::make_shared: its locks keep it alive.
  explicit LockOrderRecorder(std::shared_ptr<IThreadFactory> inner);

  // IThreadFactory
  std::shared_ptr<ILock> createLock() override;
  std::shared_ptr<IThread> createThread(ThreadEntry entry, void* argument) override;
  std::shared_ptr<ISemaphore> createSemaphore(uint32_t initialCount) override;

  // The ids of the locks that `probe` takes on the calling thread (outermost
  // acquisitions only).
  std::set<int> locksTakenBy(const std::function<void()>& probe);
  // Every (held, taken) pair of lock ids: `taken` was acquired by a thread that
  // held `held`.
  std::set<std::pair<int, int>> pairs();
  // True when some locks were taken in orders that form a cycle.
  bool hasCycle();

  // Called by the recording locks.
  void acquired(int id);
  void released(int id);

 private:
  const std::shared_ptr<IThreadFactory> inner_;
  std::mutex mutex_;
  std::set<std::pair<int, int>> pairs_;  // guarded by mutex_
  int nextId_ = 1;                       // guarded by mutex_
};

}  // namespace Quarn::Testing
