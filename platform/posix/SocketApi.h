// The socket calls of the C library as one-line virtual wrappers: the seam that
// lets tests record the flags a socket passes and script failures.
#pragma once

#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/utsname.h>

#include <cstdarg>

namespace Quarn::Posix {

// Each wrapper passes its arguments unchanged and returns the call's result, with
// errno as the call left it. Each socket owns its own instance.
class SocketApi {
 public:
  virtual ~SocketApi() = default;

  virtual int connect(int fd, const sockaddr* address, socklen_t length);
  virtual int socket(int domain, int type, int protocol);
  virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t length);
  virtual int close(int fd);
  virtual int fcntl(int fd, int command, int argument);
  virtual ssize_t recv(int fd, void* buffer, size_t length, int flags);
  virtual ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                           socklen_t* fromLength);
  virtual ssize_t send(int fd, const void* data, size_t length, int flags);
  virtual ssize_t sendto(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                         socklen_t toLength);
  virtual int getsockname(int fd, sockaddr* address, socklen_t* length);
  virtual int getnameinfo(const sockaddr* address, socklen_t length, char* host,
                          socklen_t hostLength, char* service, socklen_t serviceLength, int flags);
  virtual ssize_t recvmsg(int fd, msghdr* message, int flags);
  virtual int poll(pollfd* fds, nfds_t count, int timeoutMillis);
  // Forwards its one pointer argument to vioctl.
  virtual int ioctl(int fd, unsigned long request, ...);
  // Passes the list's first pointer argument to ioctl.
  virtual int vioctl(int fd, unsigned long request, va_list arguments);
  virtual int shutdown(int fd, int how);
  virtual int getifaddrs(ifaddrs** list);
  virtual void freeifaddrs(ifaddrs* list);
  virtual int uname(utsname* name);
  // Reads SO_ERROR after a non-blocking connect.
  virtual int getsockopt(int fd, int level, int name, void* value, socklen_t* length);
  // Binds to the source address.
  virtual int bind(int fd, const sockaddr* address, socklen_t length);
};

// poll through `api`, restarted with the whole time-out when a signal interrupts it.
int pollRetrying(SocketApi& api, pollfd* fds, nfds_t count, int timeoutMillis);
// recv through `api`, restarted when a signal interrupts it.
ssize_t recvRetrying(SocketApi& api, int fd, void* buffer, size_t length, int flags);

// How a connect in progress ended.
enum class ConnectOutcome { kConnected, kTimedOut, kWaitFailed, kStatusUnreadable, kFailed };

// Waits at most `timeoutMillis` (resumed after a signal) for the non-blocking
// connect in progress on `fd` to finish, polling for `events`, then reads its
// result (SO_ERROR). errno describes kWaitFailed and kStatusUnreadable;
// `pendingError` holds the connect's own error for kFailed.
ConnectOutcome awaitConnect(SocketApi& api, int fd, short events, int timeoutMillis,
                            int& pendingError);

}  // namespace Quarn::Posix
