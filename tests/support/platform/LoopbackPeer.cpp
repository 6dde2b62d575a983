/*
 * Opens real loopback sockets on ports the kernel picks, and offers helpers to accept, receive and
 * look up addresses on them. The constructor turns the address text into a socket address, binds
 * it and reads the chosen port back. Accepting and receiving first poll with a time limit, so a
 * silent far end gives an empty result rather than a hang.
 */
#include "support/platform/LoopbackPeer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace Quarn::Testing {

namespace {

socklen_t fill(const std::string& address, sockaddr_storage& storage, int& family) {
  std::memset(&storage, 0, sizeof(storage));
  if (address.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    family = AF_INET6;
    return sizeof(sockaddr_in6);
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  in4->sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
  family = AF_INET;
  return sizeof(sockaddr_in);
}

// Also true on hang-up or a socket error, which the caller's next call then reports. A time-out
// and a failed poll both give false.
bool readable(int fd, int waitMillis = kEventWaitMillis) {
  pollfd wanted{};
  wanted.fd = fd;
  wanted.events = POLLIN;
  return ::poll(&wanted, 1, waitMillis) > 0;
}

}  // namespace

LoopbackPeer::LoopbackPeer(const std::string& address, int type) {
  sockaddr_storage storage;
  socklen_t length = fill(address, storage, family_);
  fd_ = ::socket(family_, type | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // On failure close() puts fd_ back to -1, which is how ok() learns of it. Datagram sockets skip
  // listen.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      (type == SOCK_STREAM && ::listen(fd_, 16) != 0)) {
    close();
    return;
  }
  localAddress(fd_, &port_);
}

LoopbackPeer::~LoopbackPeer() { close(); }

int LoopbackPeer::accept(std::string* from, int waitMillis) {
  if (fd_ < 0 || !readable(fd_, waitMillis)) return -1;
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd >= 0 && from) {
    char text[NI_MAXHOST] = {};
    ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, text, sizeof(text), nullptr, 0,
                  NI_NUMERICHOST);
    *from = text;
  }
  return fd;
}

// Resetting fd_ lets the destructor run after an explicit close without closing a reused
// descriptor number.
void LoopbackPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string receiveSome(int fd, size_t maximum) {
  if (!readable(fd)) return std::string();
  std::string data(maximum, '\0');
  ssize_t received = ::recv(fd, &data[0], maximum, 0);
  // Cuts the buffer to what arrived; an error (-1) or the peer's close (0) leaves it empty.
  data.resize(received > 0 ? static_cast<size_t>(received) : 0);
  return data;
}

// The port is copied out before `peer` is destroyed and its socket closed. It is 0 when the
// address could not be bound.
uint16_t unusedPort(const std::string& address) {
  LoopbackPeer peer(address, SOCK_STREAM);
  return peer.port();
}

std::string localAddress(int fd, uint16_t* port) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::string();
  char text[NI_MAXHOST] = {};
  char service[NI_MAXSERV] = {};
  ::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, text, sizeof(text), service,
                sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV);
  // NI_NUMERICSERV makes `service` digits rather than a service name, so atoi can read it. When
  // getsockname fails, `*port` keeps its earlier value.
  if (port) *port = static_cast<uint16_t>(std::atoi(service));
  return text;
}

}  // namespace Quarn::Testing
