/*
 * Runs code written for real threads on the test's own thread, so its order is repeatable.
 * createThread only queues a task; its entry function runs later, when a semaphore wait finds the
 * count at zero or when the handle is joined. The download world wires these threads, a fake clock
 * and fake sockets into one flow and its worker context.
 */
#include "support/cli/FallbackFakes.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "platform/posix/Threads.h"

namespace Quarn::Testing {

void* CooperativeThreadFactory::Thread::join() {
  // The task is null when creation was made to fail or an earlier join dropped it, so joining
  // again does nothing.
  if (!task_) return nullptr;
  if (!task_->ran) factory_->run(task_);
  task_.reset();
  return nullptr;
}

int CooperativeThreadFactory::Semaphore::wait() {
  // Checked again after each task, because the task that ran may not have posted to this
  // semaphore.
  while (count_ == 0) {
    // A requested failure is used up first and leaves the queue untouched. With nothing left to
    // run, no post can come, so the wait returns -1 rather than hang.
    if (factory_->takeWaitFailure() || !factory_->runNext()) return -1;
  }
  --count_;
  return 0;
}

std::shared_ptr<ILock> CooperativeThreadFactory::createLock() {
  return std::make_shared<Posix::Lock>();
}

std::shared_ptr<IThread> CooperativeThreadFactory::createThread(ThreadEntry entry, void* argument) {
  if (threadFailures_ > 0) {
    --threadFailures_;
    // The caller still gets a handle, but its started() is false; created_ does not count it.
    return std::make_shared<Thread>(this, nullptr);
  }
  auto task = std::make_shared<Task>();
  task->entry = entry;
  task->argument = argument;
  pending_.push_back(task);
  ++created_;
  return std::make_shared<Thread>(this, task);
}

std::shared_ptr<ISemaphore> CooperativeThreadFactory::createSemaphore(uint32_t initialCount) {
  if (semaphoreFailures_ > 0) {
    --semaphoreFailures_;
    return nullptr;
  }
  return std::make_shared<Semaphore>(this, initialCount);
}

bool CooperativeThreadFactory::runNext() {
  if (pending_.empty()) return false;
  run(pending_.front());
  return true;
}

void CooperativeThreadFactory::run(const std::shared_ptr<Task>& task) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (*it == task) {
      pending_.erase(it);
      break;
    }
  }
  task->ran = true;
  task->entry(task->argument);
}

bool CooperativeThreadFactory::takeWaitFailure() {
  if (waitFailures_ <= 0) return false;
  --waitFailures_;
  return true;
}

LegacyDownloadWorld::LegacyDownloadWorld(uint64_t monotonicMicros, const std::string& serverUrl,
                                         uint64_t seconds)
    : clock(std::make_shared<FakeClock>(0, monotonicMicros)) {
  flow.threads = threads;
  flow.clock = std::make_shared<SuiteClock>(SuiteClock::kMonotonic, clock);
  flow.sockets = sockets;
  flow.lock = threads->createLock();
  // The context points at the flow in the same object, which is why the world cannot be copied.
  context.flow = &flow;
  context.serverUrl = serverUrl;
  context.durationSeconds = seconds;
  context.port = 80;
  context.addresses = ResolvedAddresses::fromNumeric({"127.0.0.1"});
}

std::shared_ptr<ScriptedConnection> LegacyDownloadWorld::connection(
    std::vector<ScriptedConnection::Step> steps) {
  return std::make_shared<ScriptedConnection>(std::move(steps), clock);
}

std::shared_ptr<ScriptedConnection> LegacyDownloadWorld::open(
    std::vector<ScriptedConnection::Step> steps) {
  std::shared_ptr<ScriptedConnection> made = connection(std::move(steps));
  context.connection = made;
  return made;
}

void StderrLogger::logv(int level, const char* format, const std::string&, const std::string&, int,
                        va_list args) {
  std::string message;
  formatMessage(format, args, message);
  std::cerr << levelName(level) << ": " << message << "\n";
}

}  // namespace Quarn::Testing
