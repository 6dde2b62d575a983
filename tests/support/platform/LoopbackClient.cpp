/*
 * Connects one socket in the constructor and offers blocking calls over it, each wait bounded by
 * poll. For TCP, fill() appends received bytes to buffer_, and readLine and readBytes consume from
 * its front, so what one call leaves over serves the next. readDatagram and waitForClose receive
 * straight from the socket and do not look at buffer_. A failed connection leaves fd_ at -1, which
 * each call checks before it touches the socket.
 */
#include "support/platform/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Quarn::Testing {

LoopbackClient::LoopbackClient(uint16_t port, Transport transport, const std::string& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  // The address text selects the family: whichever of the two parsers accepts it. Host names are
  // not resolved and end as EINVAL.
  if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    length = sizeof v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    length = sizeof v6;
  } else {
    connectError_ = EINVAL;
    return;
  }
  int type = transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM;
  int fd = socket(storage.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    connectError_ = errno;
    return;
  }
  // For UDP, connect only fixes the peer address and sends nothing, so success does not show that
  // anyone listens.
  if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // Saved before close, which may change errno.
    connectError_ = errno;
    close(fd);
    return;
  }
  fd_ = fd;
}

LoopbackClient::~LoopbackClient() {
  if (fd_ >= 0) close(fd_);
}

bool LoopbackClient::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process. The loop covers short writes on TCP.
    ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

bool LoopbackClient::fill(int timeoutMillis) {
  if (fd_ < 0) return false;
  for (;;) {
    pollfd watch{fd_, POLLIN, 0};
    int ready = poll(&watch, 1, timeoutMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[1 << 16];
    ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
    return true;
  }
}

std::string LoopbackClient::readLine(int timeoutMillis) {
  for (;;) {
    // The buffer is searched before waiting, since one receive may bring several lines: "OK\nNEXT"
    // returns "OK\n" and keeps "NEXT". The time-out applies to each wait for more bytes, not to
    // the whole line. When it returns empty, a partial line remains in buffer_.
    size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline + 1);
      buffer_.erase(0, newline + 1);
      return line;
    }
    if (!fill(timeoutMillis)) return std::string();
  }
}

size_t LoopbackClient::readBytes(size_t size, std::string* kept, int timeoutMillis) {
  size_t got = 0;
  while (got < size) {
    // Waits only once the buffer is used up. For size 5 with 3 bytes buffered, it takes those 3,
    // fills, then takes at most 2 and leaves the rest. `kept` is appended to, not cleared.
    if (buffer_.empty() && !fill(timeoutMillis)) break;
    size_t take = std::min(size - got, buffer_.size());
    if (kept) kept->append(buffer_, 0, take);
    buffer_.erase(0, take);
    got += take;
  }
  return got;
}

std::string LoopbackClient::readDatagram(int timeoutMillis) {
  if (fd_ < 0) return std::string();
  pollfd watch{fd_, POLLIN, 0};
  if (poll(&watch, 1, timeoutMillis) <= 0) return std::string();
  // A longer datagram is cut to 2048 bytes, and the kernel discards its remainder.
  char datagram[2048];
  ssize_t got = recv(fd_, datagram, sizeof datagram, 0);
  return got > 0 ? std::string(datagram, static_cast<size_t>(got)) : std::string();
}

bool LoopbackClient::waitForClose(int timeoutMillis) {
  // A client that never connected counts as closed.
  if (fd_ < 0) return true;
  for (;;) {
    pollfd watch{fd_, POLLIN, 0};
    int ready = poll(&watch, 1, timeoutMillis);
    if (ready < 0 && errno == EINTR) continue;
    // The wait starts afresh after each chunk that arrives, so the time-out measures silence.
    if (ready <= 0) return false;
    char chunk[1 << 16];
    ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return !(got < 0 && errno == EINTR);
  }
}

std::string LoopbackClient::exchange(const std::string& bytes, int timeoutMillis) {
  if (!send(bytes)) return std::string();
  return readLine(timeoutMillis);
}

}  // namespace Quarn::Testing
