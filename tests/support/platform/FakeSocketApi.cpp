#include "support/platform/FakeSocketApi.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace Quarn::Testing {

namespace {

FakeSocketApi::Call makeCall(const std::string& name, int fd, long flags = 0, long option = 0,
                             size_t length = 0) {
  FakeSocketApi::Call call;
  call.name = name;
  call.fd = fd;
  call.flags = flags;
  call.option = option;
  call.length = length;
  // Taken on the calling thread, so a test can tell which thread made the call.
  call.thread = std::this_thread::get_id();
  return call;
}

}  // namespace

void FakeSocketApi::script(const Step& step) {
  std::lock_guard<std::mutex> guard(mutex_);
  steps_.push_back(step);
}

void FakeSocketApi::script(const std::string& name, long result, int error, long option) {
  Step step;
  step.name = name;
  step.result = result;
  step.error = error;
  step.option = option;
  // The lock is left to the other overload; taking it here as well would deadlock, as the mutex is
  // not recursive.
  script(step);
}

void FakeSocketApi::setKernelRelease(const std::string& release) {
  std::lock_guard<std::mutex> guard(mutex_);
  kernelRelease_ = release;
  kernelReleaseSet_ = true;
}

void FakeSocketApi::moveDescriptorsTo(int minimum) {
  std::lock_guard<std::mutex> guard(mutex_);
  descriptorMinimum_ = minimum;
}

std::vector<FakeSocketApi::Call> FakeSocketApi::calls() {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_;
}

std::vector<FakeSocketApi::Call> FakeSocketApi::callsTo(const std::string& name) {
  std::vector<Call> matching;
  // calls() returns a copy, so the filtering runs without the lock while other threads go on
  // logging.
  for (const Call& call : calls()) {
    if (call.name == name) matching.push_back(call);
  }
  return matching;
}

size_t FakeSocketApi::count(const std::string& name) { return callsTo(name).size(); }

std::vector<FakeSocketApi::Call> FakeSocketApi::setsockoptCalls(int option) {
  std::vector<Call> matching;
  for (const Call& call : callsTo("setsockopt")) {
    if (call.option == option) matching.push_back(call);
  }
  return matching;
}

size_t FakeSocketApi::unusedSteps() {
  std::lock_guard<std::mutex> guard(mutex_);
  return steps_.size();
}

size_t FakeSocketApi::closedWhileInUse() {
  std::lock_guard<std::mutex> guard(mutex_);
  return closedWhileInUse_;
}

bool FakeSocketApi::waitForCalls(const std::string& name, size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(2), [&] {
    size_t seen = 0;
    for (const Call& call : calls_) seen += call.name == name ? 1 : 0;
    return seen >= count;
  });
}

bool FakeSocketApi::begin(const Call& call, Step& step) {
  std::lock_guard<std::mutex> guard(mutex_);
  calls_.push_back(call);
  if (call.fd >= 0 && call.name != "close") ++inFlight_[call.fd];
  changed_.notify_all();
  for (auto it = steps_.begin(); it != steps_.end(); ++it) {
    if (it->name != call.name) continue;
    if (it->option != -1 && it->option != call.option) continue;
    step = *it;
    steps_.erase(it);
    return true;
  }
  return false;
}

void FakeSocketApi::end(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd >= 0 && --inFlight_[fd] == 0) inFlight_.erase(fd);
  changed_.notify_all();
}

long FakeSocketApi::finish(const Step& step, int fd, void* buffer, size_t length) {
  if (step.block) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Bounded, so that a socket that never shuts down fails the test instead of hanging it.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return shutdowns_[fd] > 0; });
  }
  long result = step.result;
  if (!step.data.empty() && buffer) {
    size_t copied = step.data.size() < length ? step.data.size() : length;
    std::memcpy(buffer, step.data.data(), copied);
    result = static_cast<long>(copied);
  }
  errno = step.error;
  return result;
}

// Each override: record, then either play the scripted step or call the system,
// keeping the system's errno across the bookkeeping.
#define FAKE_CALL(call, fd, buffer, length, systemCall) \
  do {                                                  \
    Step step_;                                         \
    if (begin(call, step_)) {                           \
      long result_ = finish(step_, fd, buffer, length); \
      int error_ = errno;                               \
      end(fd);                                          \
      errno = error_;                                   \
      return result_;                                   \
    }                                                   \
    long result_ = (systemCall);                        \
    int error_ = errno;                                 \
    end(fd);                                            \
    errno = error_;                                     \
    return result_;                                     \
  } while (0)

// FAKE_CALL returns from the enclosing function, so nothing after it would run. Its systemCall
// argument is evaluated only when no step matched, which keeps a scripted call away from the
// system.
int FakeSocketApi::connect(int fd, const sockaddr* address, socklen_t length) {
  FAKE_CALL(makeCall("connect", fd), fd, nullptr, 0, SocketApi::connect(fd, address, length));
}

int FakeSocketApi::socket(int domain, int type, int protocol) {
  Step step;
  if (begin(makeCall("socket", -1, domain, type), step)) {
    long result = finish(step, -1, nullptr, 0);
    return static_cast<int>(result);
  }
  int fd = SocketApi::socket(domain, type, protocol);
  int minimum;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    minimum = descriptorMinimum_;
  }
  if (fd >= 0 && minimum >= 0 && fd < minimum) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, minimum);
    int error = errno;
    ::close(fd);
    errno = error;
    fd = moved;
  }
  return fd;
}

int FakeSocketApi::setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  Call call = makeCall("setsockopt", fd, level, name, length);
  // The bytes are copied because the caller's buffer need not outlive the call, while the log
  // does.
  if (value) call.value.assign(static_cast<const char*>(value), length);
  FAKE_CALL(call, fd, nullptr, 0, SocketApi::setsockopt(fd, level, name, value, length));
}

int FakeSocketApi::close(int fd) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto running = inFlight_.find(fd);
    if (running != inFlight_.end() && running->second > 0) ++closedWhileInUse_;
  }
  FAKE_CALL(makeCall("close", fd), -1, nullptr, 0, SocketApi::close(fd));
}

int FakeSocketApi::fcntl(int fd, int command, int argument) {
  FAKE_CALL(makeCall("fcntl", fd, command, argument), fd, nullptr, 0,
            SocketApi::fcntl(fd, command, argument));
}

ssize_t FakeSocketApi::recv(int fd, void* buffer, size_t length, int flags) {
  FAKE_CALL(makeCall("recv", fd, flags, 0, length), fd, buffer, length,
            SocketApi::recv(fd, buffer, length, flags));
}

ssize_t FakeSocketApi::recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                                socklen_t* fromLength) {
  // A scripted step fills only the buffer; from and fromLength stay as the caller left them.
  FAKE_CALL(makeCall("recvfrom", fd, flags, 0, length), fd, buffer, length,
            SocketApi::recvfrom(fd, buffer, length, flags, from, fromLength));
}

ssize_t FakeSocketApi::send(int fd, const void* data, size_t length, int flags) {
  FAKE_CALL(makeCall("send", fd, flags, 0, length), fd, nullptr, 0,
            SocketApi::send(fd, data, length, flags));
}

ssize_t FakeSocketApi::sendto(int fd, const void* data, size_t length, int flags,
                              const sockaddr* to, socklen_t toLength) {
  FAKE_CALL(makeCall("sendto", fd, flags, 0, length), fd, nullptr, 0,
            SocketApi::sendto(fd, data, length, flags, to, toLength));
}

int FakeSocketApi::getsockname(int fd, sockaddr* address, socklen_t* length) {
  FAKE_CALL(makeCall("getsockname", fd), fd, nullptr, 0,
            SocketApi::getsockname(fd, address, length));
}

int FakeSocketApi::getnameinfo(const sockaddr* address, socklen_t length, char* host,
                               socklen_t hostLength, char* service, socklen_t serviceLength,
                               int flags) {
  FAKE_CALL(
      makeCall("getnameinfo", -1, flags), -1, nullptr, 0,
      SocketApi::getnameinfo(address, length, host, hostLength, service, serviceLength, flags));
}

ssize_t FakeSocketApi::recvmsg(int fd, msghdr* message, int flags) {
  FAKE_CALL(makeCall("recvmsg", fd, flags), fd, nullptr, 0, SocketApi::recvmsg(fd, message, flags));
}

int FakeSocketApi::poll(pollfd* fds, nfds_t count, int timeoutMillis) {
  // Only the first entry is logged and marked busy; an empty set is logged as -1.
  int fd = count > 0 ? fds[0].fd : -1;
  FAKE_CALL(makeCall("poll", fd, timeoutMillis), fd, nullptr, 0,
            SocketApi::poll(fds, count, timeoutMillis));
}

int FakeSocketApi::vioctl(int fd, unsigned long request, va_list arguments) {
  // The request is stored as the option too, because begin() matches steps by option.
  FAKE_CALL(makeCall("ioctl", fd, static_cast<long>(request), static_cast<long>(request)), fd,
            nullptr, 0, SocketApi::vioctl(fd, request, arguments));
}

int FakeSocketApi::shutdown(int fd, int how) {
  Call call = makeCall("shutdown", fd, how);
  Step step;
  bool scripted = begin(call, step);
  long result = scripted ? finish(step, fd, nullptr, 0) : SocketApi::shutdown(fd, how);
  int error = errno;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++shutdowns_[fd];
  }
  end(fd);
  errno = error;
  return static_cast<int>(result);
}

int FakeSocketApi::getifaddrs(ifaddrs** list) {
  FAKE_CALL(makeCall("getifaddrs", -1), -1, nullptr, 0, SocketApi::getifaddrs(list));
}

void FakeSocketApi::freeifaddrs(ifaddrs* list) {
  Step step;
  begin(makeCall("freeifaddrs", -1), step);
  // The system frees the list even when a step matches; such a step is merely used up.
  SocketApi::freeifaddrs(list);
  end(-1);
}

int FakeSocketApi::uname(utsname* name) {
  Step step;
  if (begin(makeCall("uname", -1), step)) {
    int result = static_cast<int>(finish(step, -1, nullptr, 0));
    end(-1);
    return result;
  }
  end(-1);
  int result = SocketApi::uname(name);
  std::lock_guard<std::mutex> guard(mutex_);
  if (result == 0 && kernelReleaseSet_) {
    std::strncpy(name->release, kernelRelease_.c_str(), sizeof(name->release) - 1);
    name->release[sizeof(name->release) - 1] = '\0';
  }
  return result;
}

int FakeSocketApi::getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
  // A scripted step's data is the option's value; the call returns the step's result.
  Step step;
  if (begin(makeCall("getsockopt", fd, level, name), step)) {
    if (value != nullptr && length != nullptr) {
      const size_t copied = std::min<size_t>(step.data.size(), *length);
      std::memcpy(value, step.data.data(), copied);
      *length = static_cast<socklen_t>(copied);
    }
    const int result = static_cast<int>(finish(step, fd, nullptr, 0));
    const int error = errno;
    end(fd);
    errno = error;
    return result;
  }
  const int result = SocketApi::getsockopt(fd, level, name, value, length);
  const int error = errno;
  end(fd);
  errno = error;
  return result;
}

int FakeSocketApi::bind(int fd, const sockaddr* address, socklen_t length) {
  FAKE_CALL(makeCall("bind", fd), fd, nullptr, 0, SocketApi::bind(fd, address, length));
}

}  // namespace Quarn::Testing
