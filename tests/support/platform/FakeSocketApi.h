// A socket-call table that records every call and passes it to the system,
// unless a scripted step stands in for it. Lets tests see the flags a socket
// passes, inject failures at any call, and check that no descriptor is closed
// while another call on it is still running.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/SocketApi.h"

namespace Quarn::Testing {

class FakeSocketApi : public Posix::SocketApi {
 public:
  struct Call {
    std::string name;  // the wrapper: "recv", "setsockopt", "ioctl", ...
    int fd = -1;       // the descriptor argument; -1 for calls without one
    // recv/recvfrom/send/sendto/recvmsg: flags; setsockopt: level; fcntl: command;
    // shutdown: how; socket: domain; poll: time-out in milliseconds; ioctl: request;
    // getsockopt: level.
    long flags = 0;
    // setsockopt, getsockopt: option name; fcntl: argument; socket: type.
    long option = 0;
    std::string value;  // setsockopt: the option's bytes
    size_t length = 0;  // data calls: buffer length
    std::thread::id thread;
  };

  // A scripted result for the next call of `name` (and, when `option` is not -1,
  // only a setsockopt or getsockopt with that option name or an ioctl with that
  // request).
  struct Step {
    std::string name;
    long result = 0;
    int error = 0;  // errno left by the call
    long option = -1;
    std::string data;    // recv/recvfrom: bytes copied into the buffer; getsockopt: the value
    bool block = false;  // recv/recvfrom/send: wait until shutdown() names the descriptor
  };

  // Steps are taken in the order given, each by the first matching call.
  void script(const Step& step);
  void script(const std::string& name, long result, int error = 0, long option = -1);
  // The text that uname reports as the kernel release; the system's when unset.
  void setKernelRelease(const std::string& release);
  // Every socket() descriptor is moved to a number at or above `minimum`.
  void moveDescriptorsTo(int minimum);

  std::vector<Call> calls();
  std::vector<Call> callsTo(const std::string& name);
  size_t count(const std::string& name);
  // setsockopt calls with this option name.
  std::vector<Call> setsockoptCalls(int option);
  size_t unusedSteps();
  // Descriptors closed while another call on them was still running.
  size_t closedWhileInUse();
  // Calls of `name` that have started; waits up to two seconds for at least `count`.
  bool waitForCalls(const std::string& name, size_t count);

  // SocketApi
  int connect(int fd, const sockaddr* address, socklen_t length) override;
  int socket(int domain, int type, int protocol) override;
  int setsockopt(int fd, int level, int name, const void* value, socklen_t length) override;
  int close(int fd) override;
  int fcntl(int fd, int command, int argument) override;
  ssize_t recv(int fd, void* buffer, size_t length, int flags) override;
  ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                   socklen_t* fromLength) override;
  ssize_t send(int fd, const void* data, size_t length, int flags) override;
  ssize_t sendto(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                 socklen_t toLength) override;
  int getsockname(int fd, sockaddr* address, socklen_t* length) override;
  int getnameinfo(const sockaddr* address, socklen_t length, char* host, socklen_t hostLength,
                  char* service, socklen_t serviceLength, int flags) override;
  ssize_t recvmsg(int fd, msghdr* message, int flags) override;
  int poll(pollfd* fds, nfds_t count, int timeoutMillis) override;
  int vioctl(int fd, unsigned long request, va_list arguments) override;
  int shutdown(int fd, int how) override;
  int getifaddrs(ifaddrs** list) override;
  void freeifaddrs(ifaddrs* list) override;
  int uname(utsname* name) override;
  int getsockopt(int fd, int level, int name, void* value, socklen_t* length) override;
  int bind(int fd, const sockaddr* address, socklen_t length) override;

 private:
  // Records the call; true (with the step) when a scripted step stands in for it.
  bool begin(const Call& call, Step& step);
  void end(int fd);
  // Applies a step's result and errno; waits first for a blocking step.
  long finish(const Step& step, int fd, void* buffer, size_t length);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;        // guarded by mutex_
  std::deque<Step> steps_;         // guarded by mutex_
  std::map<int, int> inFlight_;    // guarded by mutex_: calls running per descriptor
  std::map<int, int> shutdowns_;   // guarded by mutex_: shutdown() calls per descriptor
  size_t closedWhileInUse_ = 0;    // guarded by mutex_
  std::string kernelRelease_;      // guarded by mutex_
  bool kernelReleaseSet_ = false;  // guarded by mutex_
  int descriptorMinimum_ = -1;     // guarded by mutex_
};

}  // namespace Quarn::Testing
