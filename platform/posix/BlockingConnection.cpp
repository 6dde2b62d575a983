/*
 * Opens TCP connections with a bounded connect, then reads and writes them as plain blocking
 * descriptors. connectBlocking switches the socket to non-blocking, starts the connect, lets
 * awaitConnect wait for the outcome and switches it back. The descriptor it returns belongs to the
 * caller, who passes it to the read and send functions and finally to closeConnection.
 */
#include "platform/posix/BlockingConnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "platform/Logger.h"
#include "platform/NameResolver.h"
#include "platform/posix/SocketApi.h"

namespace Quarn::Posix {

namespace {

// Closes a descriptor of a failed attempt without losing the errno that describes the failure.
void closeKeepingErrno(SocketApi& api, int fd) {
  const int saved = errno;
  api.close(fd);
  errno = saved;
}

}  // namespace

int setSocketBlocking(SocketApi& api, int fd, int16_t blocking) {
  int flags = api.fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    writeLog(LogWarning, __LINE__, "cannot get socket flags (%s)", std::strerror(errno));
    return -1;
  }
  // Changes only the O_NONBLOCK bit of the flags just read, so the descriptor's other status flags
  // survive.
  flags = blocking != 0 ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (api.fcntl(fd, F_SETFL, flags) < 0) {
    writeLog(LogWarning, __LINE__, "cannot set socket flags (%s)", std::strerror(errno));
    return -1;
  }
  return 0;
}

int connectBlocking(SocketApi& api, ResolvedAddresses& addresses, uint16_t port,
                    int connectTimeoutMillis, long receiveTimeoutSeconds) {
  const addrinfo* entry = addresses.current();
  if (entry == nullptr) {
    writeLog(LogInfo, __LINE__, "cannot connect, no address available");
    errno = EADDRNOTAVAIL;
    return -1;
  }

  const int fd = api.socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
  if (fd < 0) {
    writeLog(LogWarning, __LINE__, "cannot create socket to (%s)", std::strerror(errno));
    return -1;
  }
  // A blocking connect would wait as long as the system likes; in non-blocking mode it returns at
  // once and connectTimeoutMillis sets the limit.
  if (setSocketBlocking(api, fd, 0) != 0) {
    closeKeepingErrno(api, fd);
    return -1;
  }
  writeLog(LogInfo, __LINE__, "connecting to port %d", static_cast<int>(port));

  const sockaddr_storage peer = addresses.currentSockaddr(port);
  // EINPROGRESS is the normal answer here: the connect goes on in the background. The length comes
  // from the entry because sockaddr_storage is larger than an IPv4 or IPv6 address.
  if (api.connect(fd, reinterpret_cast<const sockaddr*>(&peer), entry->ai_addrlen) != 0 &&
      errno != EINPROGRESS) {
    writeLog(LogInfo, __LINE__, "cannot connect (%s)", std::strerror(errno));
    closeKeepingErrno(api, fd);
    return -1;
  }

  writeLog(LogInfo, __LINE__, "waiting for connection");
  int socketError = 0;
  switch (awaitConnect(api, fd, POLLOUT, connectTimeoutMillis, socketError)) {
    case ConnectOutcome::kConnected:
      break;
    case ConnectOutcome::kTimedOut:
      writeLog(LogWarning, __LINE__, "connect timeout");
      api.close(fd);
      // Set after the close, which could overwrite errno.
      errno = ETIMEDOUT;
      return -1;
    case ConnectOutcome::kWaitFailed:
      writeLog(LogWarning, __LINE__, "select error (%s)", std::strerror(errno));
      closeKeepingErrno(api, fd);
      return -1;
    case ConnectOutcome::kStatusUnreadable:
      writeLog(LogWarning, __LINE__, "cannot get socket error (%s)", std::strerror(errno));
      closeKeepingErrno(api, fd);
      return -1;
    case ConnectOutcome::kFailed:
      writeLog(LogWarning, __LINE__, "error after connect (%s)", std::strerror(socketError));
      api.close(fd);
      // The reason for a refused or failed connect arrives in socketError, not in errno, so it is
      // copied there for the caller.
      errno = socketError;
      return -1;
  }

  errno = 0;
  writeLog(LogInfo, __LINE__, "connection successful");
  setSocketBlocking(api, fd, 1);
  // A zero receive time-out would mean waiting without limit.
  timeval timeout{static_cast<time_t>(receiveTimeoutSeconds), 0};
  if (api.setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    writeLog(LogWarning, __LINE__, "cannot setsockopt (%s)", std::strerror(errno));
  }
  writeLog(LogInfo, __LINE__, "socket connected: %d", fd);
  return fd;
}

// Counts consumed and stored bytes apart, since line ends are consumed but not stored: "OK\r\n"
// gives "OK" and 4, a blank "\r\n" gives "" and 2, and "OK" followed by a close gives "OK" and -2.
// stored never exceeds consumed, so the final zero byte lands at buffer[maximum] at the latest.
int readLine(SocketApi& api, int fd, char* buffer, int maximum) {
  int consumed = 0;
  int stored = 0;
  while (consumed < maximum) {
    char byte = 0;
    // Asking for a single byte leaves whatever follows the line feed in the socket for the next
    // read.
    if (receiveSome(api, fd, &byte, 1) <= 0) {
      buffer[stored] = '\0';
      return -consumed;
    }
    ++consumed;
    if (byte == '\r') continue;
    if (byte == '\n') break;
    buffer[stored++] = byte;
  }
  buffer[stored] = '\0';
  return consumed;
}

// The count may be less than length, in which case the rest is left for the caller to send.
int64_t sendSome(SocketApi& api, int fd, const void* data, size_t length) {
  return api.send(fd, data, length, MSG_NOSIGNAL);
}

int64_t receiveSome(SocketApi& api, int fd, void* buffer, size_t length) {
  return recvRetrying(api, fd, buffer, length, 0);
}

void closeConnection(SocketApi& api, int fd) { api.close(fd); }

}  // namespace Quarn::Posix
