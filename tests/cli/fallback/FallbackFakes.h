// Fakes for the fallback test's own seams: a socket-call table whose connections
// serve scripted replies, and a thread factory that runs every thread on the
// test's thread, in creation order, when the flow first waits for it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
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
#include "platform/posix/Threads.h"
#include "support/FakeClock.h"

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
  void queueConnection(std::vector<std::string> chunks) {
    std::lock_guard<std::mutex> guard(mutex_);
    replies_.emplace_back(chunks.begin(), chunks.end());
  }
  void queueConnectStep(const ConnectStep& step) {
    std::lock_guard<std::mutex> guard(mutex_);
    steps_.push_back(step);
  }
  // The next `count` recv calls fail with EINTR, as if a signal came first.
  void interruptRecvs(int count) {
    std::lock_guard<std::mutex> guard(mutex_);
    recvInterruptions_ = count;
  }
  // Called before every recv with its length, e.g. to advance a fake clock.
  void onRecv(std::function<void(size_t)> hook) {
    std::lock_guard<std::mutex> guard(mutex_);
    recvHook_ = std::move(hook);
  }

  std::vector<Connection> connections() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Connection> all;
    for (const auto& entry : connections_) all.push_back(entry.second);
    return all;
  }
  int connectCalls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return connectCalls_;
  }
  uint16_t lastConnectPort() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastPort_;
  }

  // Posix::SocketApi
  int socket(int domain, int, int) override {
    std::lock_guard<std::mutex> guard(mutex_);
    current_ = steps_.empty() ? ConnectStep() : steps_.front();
    if (!steps_.empty()) steps_.pop_front();
    if (current_.socketErrno != 0) {
      errno = current_.socketErrno;
      return -1;
    }
    Connection connection;
    connection.fd = nextFd_++;
    connection.family = domain;
    if (!replies_.empty()) {
      connection.replies = replies_.front();
      replies_.pop_front();
    }
    connections_[connection.fd] = connection;
    return connection.fd;
  }
  int connect(int fd, const sockaddr* address, socklen_t) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++connectCalls_;
    if (address->sa_family == AF_INET) {
      lastPort_ = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    }
    (void)fd;
    errno = current_.connectErrno;
    return current_.connectResult;
  }
  int poll(pollfd* fds, nfds_t, int) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (current_.pollInterruptions > 0) {
      --current_.pollInterruptions;
      return fail(EINTR);
    }
    errno = current_.pollErrno;
    if (current_.pollResult > 0) fds[0].revents = POLLOUT;
    return current_.pollResult;
  }
  int getsockopt(int, int level, int name, void* value, socklen_t*) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (current_.getsockoptErrno != 0) {
      errno = current_.getsockoptErrno;
      return -1;
    }
    if (level == SOL_SOCKET && name == SO_ERROR) *static_cast<int*>(value) = current_.soError;
    return 0;
  }
  int setsockopt(int fd, int level, int name, const void* value, socklen_t) override {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = connections_.find(fd);
    if (found == connections_.end()) return fail(EBADF);
    if (level == SOL_SOCKET && name == SO_RCVTIMEO) {
      found->second.receiveTimeoutSet = true;
      found->second.receiveTimeout = *static_cast<const timeval*>(value);
    }
    return 0;
  }
  int fcntl(int fd, int command, int argument) override {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = connections_.find(fd);
    if (found == connections_.end()) return fail(EBADF);
    if (command == F_GETFL) return found->second.statusFlags;
    if (command == F_SETFL) found->second.statusFlags = argument;
    return 0;
  }
  ssize_t send(int fd, const void* data, size_t length, int flags) override {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = connections_.find(fd);
    if (found == connections_.end() || found->second.closed) return fail(EBADF);
    found->second.sent.append(static_cast<const char*>(data), length);
    found->second.sendFlags.push_back(flags);
    return static_cast<ssize_t>(length);
  }
  ssize_t recv(int fd, void* buffer, size_t length, int) override {
    std::function<void(size_t)> hook;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      hook = recvHook_;
    }
    if (hook) hook(length);
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = connections_.find(fd);
    if (found == connections_.end() || found->second.closed) return fail(EBADF);
    if (recvInterruptions_ > 0) {
      --recvInterruptions_;
      return fail(EINTR);
    }
    std::deque<std::string>& replies = found->second.replies;
    while (!replies.empty() && replies.front().empty()) replies.pop_front();
    if (replies.empty()) return 0;
    const size_t taken = std::min(length, replies.front().size());
    std::memcpy(buffer, replies.front().data(), taken);
    replies.front().erase(0, taken);
    return static_cast<ssize_t>(taken);
  }
  int close(int fd) override {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = connections_.find(fd);
    if (found == connections_.end() || found->second.closed) return fail(EBADF);
    found->second.closed = true;
    return 0;
  }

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
    void* join() override {
      if (!task_) return nullptr;
      if (!task_->ran) factory_->run(task_);
      task_.reset();
      return nullptr;
    }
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
    int wait() override {
      while (count_ == 0) {
        if (factory_->takeWaitFailure() || !factory_->runNext()) return -1;
      }
      --count_;
      return 0;
    }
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
  std::shared_ptr<ILock> createLock() override { return std::make_shared<Posix::Lock>(); }
  std::shared_ptr<IThread> createThread(ThreadEntry entry, void* argument) override {
    if (threadFailures_ > 0) {
      --threadFailures_;
      return std::make_shared<Thread>(this, nullptr);
    }
    auto task = std::make_shared<Task>();
    task->entry = entry;
    task->argument = argument;
    pending_.push_back(task);
    ++created_;
    return std::make_shared<Thread>(this, task);
  }
  std::shared_ptr<ISemaphore> createSemaphore(uint32_t initialCount) override {
    if (semaphoreFailures_ > 0) {
      --semaphoreFailures_;
      return nullptr;
    }
    return std::make_shared<Semaphore>(this, initialCount);
  }

  void failNextThreads(int count) { threadFailures_ = count; }
  void failNextSemaphores(int count) { semaphoreFailures_ = count; }
  // The next `count` waits that would block fail instead.
  void failNextWaits(int count) { waitFailures_ = count; }
  int createdCount() const { return created_; }
  size_t pendingCount() const { return pending_.size(); }

  bool runNext() {
    if (pending_.empty()) return false;
    run(pending_.front());
    return true;
  }

  void run(const std::shared_ptr<Task>& task) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (*it == task) {
        pending_.erase(it);
        break;
      }
    }
    task->ran = true;
    task->entry(task->argument);
  }

 private:
  bool takeWaitFailure() {
    if (waitFailures_ <= 0) return false;
    --waitFailures_;
    return true;
  }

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
  LegacyDownloadWorld(uint64_t wallMicros, const std::string& serverUrl, uint64_t seconds)
      : clock(std::make_shared<FakeClock>(0, wallMicros)) {
    flow.threads = threads;
    flow.clock = std::make_shared<SuiteClock>(SuiteClock::kMonotonic, clock);
    flow.sockets = api;
    flow.lock = threads->createLock();
    context.flow = &flow;
    context.serverUrl = serverUrl;
    context.durationSeconds = seconds;
    context.port = 80;
    context.addresses = ResolvedAddresses::fromNumeric({"127.0.0.1"});
  }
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
            va_list args) override {
    std::string message;
    formatMessage(format, args, message);
    std::cerr << levelName(level) << ": " << message << "\n";
  }
};

}  // namespace Quarn::Testing
