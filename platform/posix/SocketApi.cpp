/*
 * Forwards the socket calls to the C library and adds three helpers that work on top of them. The
 * methods of SocketApi keep no state, and the leading `::` picks the C function: without it each
 * wrapper would call itself. The helpers take a SocketApi reference instead of calling the
 * library, so an overriding instance sees their calls too. awaitConnect builds on pollRetrying and
 * then asks getsockopt how the connect ended.
 */
#include "platform/posix/SocketApi.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace Quarn::Posix {

int SocketApi::connect(int fd, const sockaddr* address, socklen_t length) {
  return ::connect(fd, address, length);
}

int SocketApi::socket(int domain, int type, int protocol) {
  return ::socket(domain, type, protocol);
}

int SocketApi::setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  return ::setsockopt(fd, level, name, value, length);
}

// Not repeated on EINTR, unlike poll and recv in the helpers below: Linux has already released the
// number by then, and a second close could hit a descriptor that another thread has just opened.
int SocketApi::close(int fd) { return ::close(fd); }

// The argument is a plain int, which suits the flag commands; commands that take a pointer, such
// as the record locks, do not fit through here.
int SocketApi::fcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

ssize_t SocketApi::recv(int fd, void* buffer, size_t length, int flags) {
  return ::recv(fd, buffer, length, flags);
}

ssize_t SocketApi::recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                            socklen_t* fromLength) {
  return ::recvfrom(fd, buffer, length, flags, from, fromLength);
}

ssize_t SocketApi::send(int fd, const void* data, size_t length, int flags) {
  return ::send(fd, data, length, flags);
}

ssize_t SocketApi::sendto(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                          socklen_t toLength) {
  return ::sendto(fd, data, length, flags, to, toLength);
}

int SocketApi::getsockname(int fd, sockaddr* address, socklen_t* length) {
  return ::getsockname(fd, address, length);
}

// The result is zero or an EAI_ code, not -1 with errno, so gai_strerror describes a failure.
int SocketApi::getnameinfo(const sockaddr* address, socklen_t length, char* host,
                           socklen_t hostLength, char* service, socklen_t serviceLength,
                           int flags) {
  return ::getnameinfo(address, length, host, hostLength, service, serviceLength, flags);
}

ssize_t SocketApi::recvmsg(int fd, msghdr* message, int flags) {
  return ::recvmsg(fd, message, flags);
}

int SocketApi::poll(pollfd* fds, nfds_t count, int timeoutMillis) {
  return ::poll(fds, count, timeoutMillis);
}

int SocketApi::ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  int result = vioctl(fd, request, arguments);
  va_end(arguments);
  return result;
}

// Reads exactly one argument, as a pointer. A request that carries an integer, or nothing, must
// not come this way, since va_arg with the wrong type is undefined.
int SocketApi::vioctl(int fd, unsigned long request, va_list arguments) {
  return ::ioctl(fd, request, va_arg(arguments, void*));
}

int SocketApi::shutdown(int fd, int how) { return ::shutdown(fd, how); }

int SocketApi::getifaddrs(ifaddrs** list) { return ::getifaddrs(list); }

void SocketApi::freeifaddrs(ifaddrs* list) { ::freeifaddrs(list); }

int SocketApi::uname(utsname* name) { return ::uname(name); }

int SocketApi::getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
  return ::getsockopt(fd, level, name, value, length);
}

int SocketApi::bind(int fd, const sockaddr* address, socklen_t length) {
  return ::bind(fd, address, length);
}

// Only EINTR repeats the call; a time-out (0) or another error returns at once. With 3000 ms and
// one signal after 1000 ms, the wait can last 4000 ms in total.
int pollRetrying(SocketApi& api, pollfd* fds, nfds_t count, int timeoutMillis) {
  int ready = 0;
  do {
    ready = api.poll(fds, count, timeoutMillis);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

// A result of 0, the end of a stream, is returned like data, and errors other than EINTR, EAGAIN
// among them, are left to the caller.
ssize_t recvRetrying(SocketApi& api, int fd, void* buffer, size_t length, int flags) {
  ssize_t got = 0;
  do {
    got = api.recv(fd, buffer, length, flags);
  } while (got < 0 && errno == EINTR);
  return got;
}

ConnectOutcome awaitConnect(SocketApi& api, int fd, short events, int timeoutMillis,
                            int& pendingError) {
  // poll, unlike select, takes any descriptor number.
  pollfd wanted{};
  wanted.fd = fd;
  wanted.events = events;
  const int ready = pollRetrying(api, &wanted, 1, timeoutMillis);
  if (ready < 0) return ConnectOutcome::kWaitFailed;
  // Nothing has been written to `pendingError` up to here, so the caller must not read it after a
  // failed wait or a time-out.
  if (ready == 0) return ConnectOutcome::kTimedOut;
  pendingError = 0;
  socklen_t length = sizeof(pendingError);
  // Readiness alone does not mean success: poll also returns for an error or hang-up, whatever
  // `events` asks for. A refused connect arrives here as ready, and SO_ERROR then yields
  // ECONNREFUSED, hence kFailed. Reading the option also clears it, so the error can be fetched
  // only once.
  if (api.getsockopt(fd, SOL_SOCKET, SO_ERROR, &pendingError, &length) != 0) {
    return ConnectOutcome::kStatusUnreadable;
  }
  return pendingError == 0 ? ConnectOutcome::kConnected : ConnectOutcome::kFailed;
}

}  // namespace Quarn::Posix
