/*
 * Wraps each lock of the inner factory in one that reports to the recorder after it is taken and
 * before it is released. A thread-local list holds what the current thread has locked, and each
 * new acquisition adds (held, taken) pairs to one set shared by all threads. hasCycle() then
 * treats these pairs as edges of a directed graph, so an order conflict shows even if no deadlock
 * occurred in the run.
 */
#include "support/platform/LockOrderRecorder.h"

#include <algorithm>
#include <map>
#include <vector>

namespace Quarn::Testing {
namespace {

// The recording locks the calling thread holds, innermost last (a recursive
// acquisition appears again).
thread_local std::vector<int> tlsHeld;
// Set only while locksTakenBy runs on this thread; null means nobody is collecting.
thread_local std::set<int>* tlsProbe = nullptr;

class RecordingLock : public ILock {
 public:
  RecordingLock(int id, std::shared_ptr<ILock> inner, std::shared_ptr<LockOrderRecorder> recorder)
      : id_(id), inner_(std::move(inner)), recorder_(std::move(recorder)) {}

  // ILock
  bool lock() override {
    // Only a successful acquisition is recorded, so released() has a matching entry to remove.
    if (!inner_->lock()) return false;
    recorder_->acquired(id_);
    return true;
  }
  bool unlock() override {
    recorder_->released(id_);
    return inner_->unlock();
  }
  bool tryLock() override {
    if (!inner_->tryLock()) return false;
    recorder_->acquired(id_);
    return true;
  }

 private:
  const int id_;
  const std::shared_ptr<ILock> inner_;
  const std::shared_ptr<LockOrderRecorder> recorder_;
};

}  // namespace

LockOrderRecorder::LockOrderRecorder(std::shared_ptr<IThreadFactory> inner)
    : inner_(std::move(inner)) {}

std::shared_ptr<ILock> LockOrderRecorder::createLock() {
  int id;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    id = nextId_++;
  }
  // shared_from_this needs the recorder to be owned by a shared_ptr already.
  return std::make_shared<RecordingLock>(id, inner_->createLock(), shared_from_this());
}

std::shared_ptr<IThread> LockOrderRecorder::createThread(ThreadEntry entry, void* argument) {
  return inner_->createThread(entry, argument);
}

std::shared_ptr<ISemaphore> LockOrderRecorder::createSemaphore(uint32_t initialCount) {
  return inner_->createSemaphore(initialCount);
}

void LockOrderRecorder::acquired(int id) {
  // Taking a held lock again cannot block on another thread, so it adds no pairs, but it is still
  // pushed to balance its release. Holding 1 and 2 and taking 3 records (1,3) and (2,3).
  const bool nested = std::find(tlsHeld.begin(), tlsHeld.end(), id) != tlsHeld.end();
  if (!nested) {
    if (tlsProbe) tlsProbe->insert(id);
    std::lock_guard<std::mutex> guard(mutex_);
    for (int held : tlsHeld) pairs_.insert({held, id});
  }
  tlsHeld.push_back(id);
}

void LockOrderRecorder::released(int id) {
  auto found = std::find(tlsHeld.rbegin(), tlsHeld.rend(), id);
  // Removes the innermost entry of this id: releasing 1 from [1, 2, 1] leaves [1, 2]. Locks may
  // thus be released in any order. std::next(...).base() turns the reverse iterator into a forward
  // one to the same element.
  if (found != tlsHeld.rend()) tlsHeld.erase(std::next(found).base());
}

std::set<int> LockOrderRecorder::locksTakenBy(const std::function<void()>& probe) {
  std::set<int> taken;
  // Probes can nest: an inner one collects into its own set, then the outer one resumes.
  std::set<int>* previous = tlsProbe;
  tlsProbe = &taken;
  probe();
  tlsProbe = previous;
  return taken;
}

std::set<std::pair<int, int>> LockOrderRecorder::pairs() {
  std::lock_guard<std::mutex> guard(mutex_);
  return pairs_;
}

bool LockOrderRecorder::hasCycle() {
  std::map<int, std::vector<int>> next;
  for (const auto& pair : pairs()) next[pair.first].push_back(pair.second);
  // Depth-first search: 1 on the current path, 2 done.
  std::map<int, int> state;
  // Reaching a node in state 1 closes a loop: with (1,2) and (2,1), the path 1, 2 meets 1 again.
  // next[node] may insert an empty entry during the iteration, which std::map allows without
  // invalidating iterators or references.
  std::function<bool(int)> visit = [&](int node) {
    state[node] = 1;
    for (int to : next[node]) {
      if (state[to] == 1) return true;
      if (state[to] == 0 && visit(to)) return true;
    }
    state[node] = 2;
    return false;
  };
  for (const auto& entry : next) {
    if (state[entry.first] == 0 && visit(entry.first)) return true;
  }
  return false;
}

}  // namespace Quarn::Testing
