#include "platform/posix/BlockingConnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/Logger.h"
#include "platform/NameResolver.h"

namespace Quarn::Posix {

namespace {

// Closes a descriptor of a failed attempt without losing the errno that describes the failure.
void closeKeepingErrno(SocketApi& api, int fd) {
  const int saved = errno;
  api.close(fd);
  errno = saved;
}

ConnectionAttempt failed(int errnoValue) {
  return ConnectionAttempt{nullptr, Error::fromErrno(errnoValue)};
}

}  // namespace

BlockingConnection::BlockingConnection(std::shared_ptr<SocketApi> api, int fd,
                                       uint32_t receiveTimeoutMillis)
    : api_(std::move(api)), fd_(fd), receiveTimeoutMillis_(receiveTimeoutMillis) {}

BlockingConnection::~BlockingConnection() { close(); }

IoResult BlockingConnection::send(const void* data, size_t length) {
  if (fd_ < 0) return IoResult::failure(Error::fromErrno(EBADF));
  const ssize_t sent = api_->send(fd_, data, length, MSG_NOSIGNAL);
  if (sent < 0) return IoResult::failure(Error::fromLastErrno());
  return IoResult::success(sent);
}

IoResult BlockingConnection::receive(void* buffer, size_t length, uint64_t waitMillis) {
  if (fd_ < 0) return IoResult::failure(Error::fromErrno(EBADF));
  // The receive time-out bounds every wait, whatever the caller allows.
  const uint64_t wait = std::min<uint64_t>(waitMillis, receiveTimeoutMillis_);
  pollfd wanted{};
  wanted.fd = fd_;
  wanted.events = POLLIN;
  const int ready =
      pollRetrying(*api_, &wanted, 1, static_cast<int>(std::min<uint64_t>(wait, INT_MAX)));
  if (ready < 0) return IoResult::failure(Error::fromLastErrno());
  if (ready == 0) return IoResult::failure(Error::fromErrno(ETIMEDOUT));
  const ssize_t got = recvRetrying(*api_, fd_, buffer, length, 0);
  if (got < 0) return IoResult::failure(Error::fromLastErrno());
  return IoResult::success(got);
}

void BlockingConnection::close() {
  if (fd_ < 0) return;
  api_->close(fd_);
  fd_ = -1;
}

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

ConnectionAttempt connectBlocking(std::shared_ptr<SocketApi> api, ResolvedAddresses& addresses,
                                  uint16_t port, uint32_t connectTimeoutMillis,
                                  uint32_t receiveTimeoutMillis) {
  const addrinfo* entry = addresses.current();
  if (entry == nullptr) {
    writeLog(LogInfo, __LINE__, "cannot connect, no address available");
    return failed(EADDRNOTAVAIL);
  }

  const int fd = api->socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
  if (fd < 0) {
    const int error = errno;
    writeLog(LogWarning, __LINE__, "cannot create socket to (%s)", std::strerror(error));
    return failed(error);
  }
  if (setSocketBlocking(*api, fd, 0) != 0) {
    closeKeepingErrno(*api, fd);
    return failed(errno);
  }
  writeLog(LogInfo, __LINE__, "connecting to port %d", static_cast<int>(port));

  const sockaddr_storage peer = addresses.currentSockaddr(port);
  if (api->connect(fd, reinterpret_cast<const sockaddr*>(&peer), entry->ai_addrlen) != 0 &&
      errno != EINPROGRESS) {
    const int error = errno;
    writeLog(LogInfo, __LINE__, "cannot connect (%s)", std::strerror(error));
    api->close(fd);
    return failed(error);
  }

  writeLog(LogInfo, __LINE__, "waiting for connection");
  int socketError = 0;
  const int waitMillis = static_cast<int>(std::min<uint32_t>(connectTimeoutMillis, INT_MAX));
  switch (awaitConnect(*api, fd, POLLOUT, waitMillis, socketError)) {
    case ConnectOutcome::kConnected:
      break;
    case ConnectOutcome::kTimedOut:
      writeLog(LogWarning, __LINE__, "connect timeout");
      api->close(fd);
      return failed(ETIMEDOUT);
    case ConnectOutcome::kWaitFailed: {
      const int error = errno;
      writeLog(LogWarning, __LINE__, "select error (%s)", std::strerror(error));
      api->close(fd);
      return failed(error);
    }
    case ConnectOutcome::kStatusUnreadable: {
      const int error = errno;
      writeLog(LogWarning, __LINE__, "cannot get socket error (%s)", std::strerror(error));
      api->close(fd);
      return failed(error);
    }
    case ConnectOutcome::kFailed:
      writeLog(LogWarning, __LINE__, "error after connect (%s)", std::strerror(socketError));
      api->close(fd);
      return failed(socketError);
  }

  writeLog(LogInfo, __LINE__, "connection successful");
  setSocketBlocking(*api, fd, 1);
  timeval timeout{static_cast<time_t>(receiveTimeoutMillis / 1000),
                  static_cast<suseconds_t>((receiveTimeoutMillis % 1000) * 1000)};
  if (api->setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    writeLog(LogWarning, __LINE__, "cannot setsockopt (%s)", std::strerror(errno));
  }
  writeLog(LogInfo, __LINE__, "socket connected: %d", fd);
  return ConnectionAttempt{
      std::make_shared<BlockingConnection>(std::move(api), fd, receiveTimeoutMillis), Error()};
}

}  // namespace Quarn::Posix
