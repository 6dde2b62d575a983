/*
 * Binds a TCP and a UDP socket for each address under one shared port number, then accepts
 * connections on a listening socket. bindSockets threads the port through successive bindOne
 * calls, so the number the kernel gives the first socket is asked for by all the others. An
 * Acceptor then loops on one listening socket: it numbers the connection from a counter shared
 * with the other acceptors, resets it if the options say so, and otherwise hands it to a Session
 * on a new thread.
 */
#include "Listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Session.h"
#include "platform/posix/SystemClock.h"

namespace Quarn::LineServer {

namespace {

// Tries for a whole set of sockets; more than one is made only when the kernel picks the port.
constexpr int kBindAttempts = 50;

bool makeAddress(const std::string& text, uint16_t port, sockaddr_storage& address,
                 socklen_t& length) {
  // Zeroing clears the fields not set below, such as the IPv6 scope and flow label. The text is
  // tried as IPv4 first, and only numeric addresses are understood, so a host name gives false.
  std::memset(&address, 0, sizeof address);
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    length = sizeof v4;
    return true;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    length = sizeof v6;
    return true;
  }
  return false;
}

std::string peerText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
              sizeof text);
  }
  return text;
}

void closeAll(BoundSockets& sockets) {
  for (int fd : sockets.tcp) close(fd);
  for (int fd : sockets.udp) close(fd);
  sockets.tcp.clear();
  sockets.udp.clear();
}

// One socket bound to address:port; -1 with errno kept on failure. `port` is
// updated with the bound port.
int bindOne(const std::string& text, int type, uint16_t& port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!makeAddress(text, port, address, length)) {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(address.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Keeps an IPv6 socket off the IPv4 side, so that both families can hold the same port number.
  if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    // close may change errno, and the caller builds its message from it.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  // With port 0 the number exists only after bind, so it is read back from the socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  return fd;
}

void setPacing(int fd, uint64_t bytesPerSecond) {
  if (bytesPerSecond == 0) return;
  // Newer kernels take 64 bits, older ones 32.
  if (setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &bytesPerSecond, sizeof bytesPerSecond) != 0) {
    // A rate too large for 32 bits is capped instead of wrapping round to a small one.
    uint32_t narrow =
        bytesPerSecond > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytesPerSecond);
    setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &narrow, sizeof narrow);
  }
  // A small receive window makes the read pacing of uploads felt by the sender at once.
  int window =
      static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(bytesPerSecond / 50, 65536), 4 << 20));
  // The window is a fiftieth of a second of data, held between 64 KiB and 4 MiB: at 100000000
  // bytes per second it is 2000000 bytes.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
}

}  // namespace

bool bindSockets(const std::vector<std::string>& addresses, uint16_t port, bool listenTcp,
                 BoundSockets& sockets, std::string& error) {
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    BoundSockets result;
    // Each attempt starts from the requested port again. With 0, the first TCP bind turns chosen
    // into, say, 40001, and every later bind of this attempt must get 40001 too.
    uint16_t chosen = port;
    bool ok = true;
    for (const std::string& address : addresses) {
      int tcp = bindOne(address, SOCK_STREAM, chosen);
      if (tcp < 0) {
        error = "cannot bind TCP " + address + ": " + std::strerror(errno);
        ok = false;
        break;
      }
      // Stored before listen is tried, so that closeAll also closes it when listen fails.
      result.tcp.push_back(tcp);
      if (listenTcp && listen(tcp, 1024) != 0) {
        error = "cannot listen on " + address + ": " + std::strerror(errno);
        ok = false;
        break;
      }
      int udp = bindOne(address, SOCK_DGRAM, chosen);
      if (udp < 0) {
        error = "cannot bind UDP " + address + ": " + std::strerror(errno);
        ok = false;
        break;
      }
      result.udp.push_back(udp);
    }
    if (ok) {
      result.port = chosen;
      sockets = result;
      return true;
    }
    closeAll(result);
    if (port != 0) return false;  // a fixed port that is taken stays taken
  }
  return false;
}

Acceptor::Acceptor(int fd, std::shared_ptr<ServerContext> context,
                   std::shared_ptr<std::atomic<uint64_t>> connectionCount,
                   std::shared_ptr<IThreadFactory> threads)
    : fd_(fd),
      context_(std::move(context)),
      connectionCount_(std::move(connectionCount)),
      threads_(std::move(threads)) {}

void Acceptor::run() {
  const Options& options = context_->options;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: wait for connections to end rather than spin.
      if (errno != EINTR && errno != ECONNABORTED) Posix::sleepMicros(10000);
      continue;
    }
    // The number is taken before the reset check, so reset connections count as well: with --reset
    // 1-2 the first session is number 3.
    uint64_t number = connectionCount_->fetch_add(1) + 1;
    if (options.resetConnections && options.resetConnections->contains(number)) {
      // Linger switched on with a time of zero makes close send a reset rather than an orderly
      // end.
      linger abort{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      close(fd);
      context_->log->write(number, "reset", peerText(peer));
      continue;
    }
    int on = 1;
    // Small replies go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setPacing(fd, options.pacingBytesPerSecond);
    auto session = std::make_shared<Session>(context_, fd, number, peerText(peer));
    std::shared_ptr<IThread> thread = startThread(*threads_, session);
    if (!thread || !thread->started()) {
      context_->log->write(number, "no-thread");
    }
  }
}

}  // namespace Quarn::LineServer
