/*
 * Plays the network and the threads for the fallback test in memory, driven by queued scripts.
 * Each socket() call takes the next connect step and, if it succeeds, the next list of reply
 * chunks; connect(), poll() and getsockopt() then answer from that step, while send() and recv()
 * work on the connection's own record. Threads sit in a pending queue until a semaphore wait or a
 * join runs them. LegacyDownloadWorld ties both fakes to one flow and context, and its replies
 * must be queued before its connection is opened.
 */
#include "support/cli/FallbackFakes.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "platform/posix/Threads.h"

namespace Quarn::Testing {

void ScriptedLegacySocketApi::queueConnection(std::vector<std::string> chunks) {
  std::lock_guard<std::mutex> guard(mutex_);
  replies_.emplace_back(chunks.begin(), chunks.end());
}

void ScriptedLegacySocketApi::queueConnectStep(const ConnectStep& step) {
  std::lock_guard<std::mutex> guard(mutex_);
  steps_.push_back(step);
}

void ScriptedLegacySocketApi::onRecv(std::function<void(size_t)> hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  recvHook_ = std::move(hook);
}

void ScriptedLegacySocketApi::interruptRecvs(int count) {
  std::lock_guard<std::mutex> guard(mutex_);
  recvInterruptions_ = count;
}

// Returns copies, closed connections included. Descriptors only grow and the map sorts by them, so
// the order is that of opening.
std::vector<ScriptedLegacySocketApi::Connection> ScriptedLegacySocketApi::connections() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Connection> all;
  for (const auto& entry : connections_) all.push_back(entry.second);
  return all;
}

int ScriptedLegacySocketApi::connectCalls() {
  std::lock_guard<std::mutex> guard(mutex_);
  return connectCalls_;
}

uint16_t ScriptedLegacySocketApi::lastConnectPort() {
  std::lock_guard<std::mutex> guard(mutex_);
  return lastPort_;
}

int ScriptedLegacySocketApi::socket(int domain, int, int) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The step stays in force until the next socket() call, and connect(), poll() and getsockopt()
  // read it without looking at the descriptor, so connect attempts must not overlap.
  current_ = steps_.empty() ? ConnectStep() : steps_.front();
  if (!steps_.empty()) steps_.pop_front();
  // A failing step is used up, but the queued replies and the next descriptor number stay for the
  // following socket() call.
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

int ScriptedLegacySocketApi::connect(int fd, const sockaddr* address, socklen_t) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++connectCalls_;
  if (address->sa_family == AF_INET) {
    lastPort_ = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  }
  (void)fd;
  errno = current_.connectErrno;
  return current_.connectResult;
}

int ScriptedLegacySocketApi::poll(pollfd* fds, nfds_t, int) {
  std::lock_guard<std::mutex> guard(mutex_);
  // With pollInterruptions 2 and pollResult 1, two calls fail with EINTR and the third reports
  // POLLOUT.
  if (current_.pollInterruptions > 0) {
    --current_.pollInterruptions;
    return fail(EINTR);
  }
  errno = current_.pollErrno;
  if (current_.pollResult > 0) fds[0].revents = POLLOUT;
  return current_.pollResult;
}

int ScriptedLegacySocketApi::getsockopt(int, int level, int name, void* value, socklen_t*) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (current_.getsockoptErrno != 0) {
    errno = current_.getsockoptErrno;
    return -1;
  }
  if (level == SOL_SOCKET && name == SO_ERROR) *static_cast<int*>(value) = current_.soError;
  return 0;
}

int ScriptedLegacySocketApi::setsockopt(int fd, int level, int name, const void* value, socklen_t) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = connections_.find(fd);
  if (found == connections_.end()) return fail(EBADF);
  if (level == SOL_SOCKET && name == SO_RCVTIMEO) {
    found->second.receiveTimeoutSet = true;
    found->second.receiveTimeout = *static_cast<const timeval*>(value);
  }
  return 0;
}

int ScriptedLegacySocketApi::fcntl(int fd, int command, int argument) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = connections_.find(fd);
  if (found == connections_.end()) return fail(EBADF);
  if (command == F_GETFL) return found->second.statusFlags;
  if (command == F_SETFL) found->second.statusFlags = argument;
  return 0;
}

ssize_t ScriptedLegacySocketApi::send(int fd, const void* data, size_t length, int flags) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = connections_.find(fd);
  if (found == connections_.end() || found->second.closed) return fail(EBADF);
  found->second.sent.append(static_cast<const char*>(data), length);
  found->second.sendFlags.push_back(flags);
  return static_cast<ssize_t>(length);
}

ssize_t ScriptedLegacySocketApi::recv(int fd, void* buffer, size_t length, int) {
  std::function<void(size_t)> hook;
  {
    // The hook is copied under the lock but called without it: it may call back into this object,
    // and std::mutex can't be locked twice by one thread. It also runs before calls that then
    // fail.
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
  // Empty chunks are dropped first, because a return of 0 would read as the peer having closed. A
  // chunk "hello" read with length 3 gives "hel", then "lo".
  std::deque<std::string>& replies = found->second.replies;
  while (!replies.empty() && replies.front().empty()) replies.pop_front();
  if (replies.empty()) return 0;
  const size_t taken = std::min(length, replies.front().size());
  std::memcpy(buffer, replies.front().data(), taken);
  replies.front().erase(0, taken);
  return static_cast<ssize_t>(taken);
}

int ScriptedLegacySocketApi::close(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = connections_.find(fd);
  if (found == connections_.end() || found->second.closed) return fail(EBADF);
  // The record stays in the map, so what was sent can still be checked after the close; a second
  // close fails with EBADF.
  found->second.closed = true;
  return 0;
}

// Runs the task now if no wait has run it yet, ahead of older pending ones. A second join does
// nothing, nor does joining a thread whose creation failed.
void* CooperativeThreadFactory::Thread::join() {
  if (!task_) return nullptr;
  if (!task_->ran) factory_->run(task_);
  task_.reset();
  return nullptr;
}

int CooperativeThreadFactory::Semaphore::wait() {
  // Pending threads run here one at a time until one posts: with two pending and only the second
  // posting, both run and the wait returns 0. With none left it fails instead of hanging. A forced
  // failure is used up only when the count is 0.
  while (count_ == 0) {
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
    // A failed thread is an object whose started() is false, not a null pointer as for semaphores.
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

// The context points at this object's own flow, so the flow must stay at one address for as long
// as the context is used.
LegacyDownloadWorld::LegacyDownloadWorld(uint64_t wallMicros, const std::string& serverUrl,
                                         uint64_t seconds)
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

// std::cerr is flushed after each output, so the text is out even if the process aborts right
// after.
void StderrLogger::logv(int level, const char* format, const std::string&, const std::string&, int,
                        va_list args) {
  std::string message;
  formatMessage(format, args, message);
  std::cerr << levelName(level) << ": " << message << "\n";
}

}  // namespace Quarn::Testing
