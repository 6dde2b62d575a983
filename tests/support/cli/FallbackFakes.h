// Fakes for the fallback test's own seams: a thread factory that runs every
// thread on the test's thread, in creation order, when the flow first waits for
// it, and one download worker's world of fakes.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cli/fallback/LegacyFlowState.h"
#include "cli/fallback/LegacySocket.h"
#include "engine/measure/SuiteClock.h"
#include "platform/Logger.h"
#include "support/platform/FakeClock.h"
#include "support/platform/FakeSocketFactory.h"
#include "support/platform/ScriptedConnection.h"

namespace Quarn::Testing {

// Runs every thread on the calling thread: a thread runs when a semaphore wait
// would otherwise block (oldest thread first) or when it is joined. Everything
// happens on the test's thread, in an order that depends on nothing but the code.
class CooperativeThreadFactory : public IThreadFactory,
                                 public std::enable_shared_from_this<CooperativeThreadFactory> {
 public:
  struct Task {
    ThreadEntry entry = nullptr;
    void* argument = nullptr;
    bool ran = false;
  };

  class Thread : public IThread {
   public:
    Thread(CooperativeThreadFactory* factory, std::shared_ptr<Task> task)
        : factory_(factory), task_(std::move(task)), started_(task_ != nullptr) {}
    void* join() override;
    bool started() const override { return started_; }

   private:
    CooperativeThreadFactory* factory_;
    std::shared_ptr<Task> task_;
    bool started_;
  };

  class Semaphore : public ISemaphore {
   public:
    Semaphore(CooperativeThreadFactory* factory, uint32_t count)
        : factory_(factory), count_(count) {}
    int wait() override;
    int post() override {
      ++count_;
      return 0;
    }
    int value() override { return static_cast<int>(count_); }

   private:
    CooperativeThreadFactory* factory_;
    uint32_t count_;
  };

  // IThreadFactory
  std::shared_ptr<ILock> createLock() override;
  std::shared_ptr<IThread> createThread(ThreadEntry entry, void* argument) override;
  std::shared_ptr<ISemaphore> createSemaphore(uint32_t initialCount) override;

  void failNextThreads(int count) { threadFailures_ = count; }
  void failNextSemaphores(int count) { semaphoreFailures_ = count; }
  // The next `count` waits that would block fail instead.
  void failNextWaits(int count) { waitFailures_ = count; }
  int createdCount() const { return created_; }
  size_t pendingCount() const { return pending_.size(); }

  bool runNext();
  void run(const std::shared_ptr<Task>& task);

 private:
  bool takeWaitFailure();

  std::deque<std::shared_ptr<Task>> pending_;
  int created_ = 0;
  int threadFailures_ = 0;
  int semaphoreFailures_ = 0;
  int waitFailures_ = 0;
};

// One download worker and what it runs on: the fake clock (at `monotonicMicros`),
// cooperative threads, a fake socket factory whose connections are scripted, and
// the worker's context for `serverUrl` (port 80, 127.0.0.1) and `seconds`.
struct LegacyDownloadWorld {
  LegacyDownloadWorld(uint64_t monotonicMicros, const std::string& serverUrl, uint64_t seconds);
  LegacyDownloadWorld(const LegacyDownloadWorld&) = delete;
  LegacyDownloadWorld& operator=(const LegacyDownloadWorld&) = delete;

  // A connection on the fake clock that plays `steps`.
  std::shared_ptr<ScriptedConnection> connection(std::vector<ScriptedConnection::Step> steps);
  // Gives the worker a connection that plays `steps`, as if it had connected.
  std::shared_ptr<ScriptedConnection> open(std::vector<ScriptedConnection::Step> steps);

  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<CooperativeThreadFactory> threads = std::make_shared<CooperativeThreadFactory>();
  std::shared_ptr<FakeSocketFactory> sockets = std::make_shared<FakeSocketFactory>();
  Tachymark::LegacyFlowState flow;
  Tachymark::LegacyThreadContext context;
};

// Writes every log line to standard error, where death tests look for it.
class StderrLogger : public ILogger {
 public:
  void logv(int level, const char* format, const std::string&, const std::string&, int,
            va_list args) override;
};

}  // namespace Quarn::Testing
