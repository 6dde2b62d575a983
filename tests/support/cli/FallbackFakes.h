// Fakes for the fallback test's own seams: a socket-call table whose connections
// serve scripted replies, and a thread factory that runs every thread on the
// test's thread, in creation order, when the flow first waits for it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/fallback/LegacyFlowState.h"
#include "cli/fallback/LegacySocket.h"
#include "engine/measure/SuiteClock.h"
#include "platform/Logger.h"
#include "platform/posix/SocketApi.h"
#include "support/platform/FakeClock.h"

namespace Quarn::Testing {

// Descriptors are numbers from 100 up that no system call ever sees.
class ScriptedLegacySocketApi : public Posix::SocketApi {
 public:
  // How one connect attempt goes; the default connects (in progress, then ready).
  struct ConnectStep {
    int socketErrno = 0;  // non-zero: socket() fails with it
    int connectResult = -1;
    int connectErrno = EINPROGRESS;
    int pollResult = 1;
    int pollErrno = 0;
    int pollInterruptions = 0;  // polls that fail with EINTR before the one above
    int getsockoptErrno = 0;    // non-zero: reading SO_ERROR fails with it
    int soError = 0;            // the pending error SO_ERROR reports
  };

  struct Connection {
    int fd = -1;
    std::deque<std::string> replies;  // each recv returns at most the rest of the front chunk
    std::string sent;
    std::vector<int> sendFlags;
    int statusFlags = O_RDWR;
    bool receiveTimeoutSet = false;
    timeval receiveTimeout{};
    bool closed = false;
    int family = 0;
  };

  // What the server sends on the next connection opened (in order); once it is
  // used up, the peer has closed.
  void queueConnection(std::vector<std::string> chunks);
  void queueConnectStep(const ConnectStep& step);
  // Called before every recv with its length, e.g. to advance a fake clock.
  void onRecv(std::function<void(size_t)> hook);
  // The next `count` recv calls fail with EINTR, as if a signal came first.
  void interruptRecvs(int count);

  std::vector<Connection> connections();
  int connectCalls();
  uint16_t lastConnectPort();

  // Posix::SocketApi
  int socket(int domain, int, int) override;
  int connect(int fd, const sockaddr* address, socklen_t) override;
  int poll(pollfd* fds, nfds_t, int) override;
  int getsockopt(int, int level, int name, void* value, socklen_t*) override;
  int setsockopt(int fd, int level, int name, const void* value, socklen_t) override;
  int fcntl(int fd, int command, int argument) override;
  ssize_t send(int fd, const void* data, size_t length, int flags) override;
  ssize_t recv(int fd, void* buffer, size_t length, int) override;
  int close(int fd) override;

 private:
  static int fail(int error) {
    errno = error;
    return -1;
  }

  std::mutex mutex_;
  std::deque<std::deque<std::string>> replies_;  // guarded by mutex_
  std::deque<ConnectStep> steps_;                // guarded by mutex_
  ConnectStep current_;                          // guarded by mutex_
  std::map<int, Connection> connections_;        // guarded by mutex_
  std::function<void(size_t)> recvHook_;         // guarded by mutex_
  int nextFd_ = 100;                             // guarded by mutex_
  int connectCalls_ = 0;                         // guarded by mutex_
  int recvInterruptions_ = 0;                    // guarded by mutex_
  uint16_t lastPort_ = 0;                        // guarded by mutex_
};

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

// One download worker and what it runs on: the fake clock, cooperative threads,
// scripted sockets, and its context for `serverUrl` (port 80, 127.0.0.1). The
// worker's connection is opened by the caller once it has queued its replies.
struct LegacyDownloadWorld {
  LegacyDownloadWorld(uint64_t wallMicros, const std::string& serverUrl, uint64_t seconds);
  LegacyDownloadWorld(const LegacyDownloadWorld&) = delete;
  LegacyDownloadWorld& operator=(const LegacyDownloadWorld&) = delete;

  void openConnection() { context.socket = api->socket(AF_INET, SOCK_STREAM, 0); }

  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<CooperativeThreadFactory> threads = std::make_shared<CooperativeThreadFactory>();
  std::shared_ptr<ScriptedLegacySocketApi> api = std::make_shared<ScriptedLegacySocketApi>();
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
