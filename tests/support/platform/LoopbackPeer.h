// The far end of a real socket on a loopback address (127.0.0.1 or ::1), for the
// few integration tests that need the kernel's behaviour.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "support/platform/Deadline.h"

namespace Quarn::Testing {

// A socket bound to `address` on a free port: listening for SOCK_STREAM, ready to
// receive for SOCK_DGRAM. Closed by the destructor.
class LoopbackPeer {
 public:
  LoopbackPeer(const std::string& address, int type);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  int family() const { return family_; }

  // Accepts one connection, waiting at most `waitMillis`; -1 when none came.
  // `from` receives the connecting side's numeric address.
  int accept(std::string* from = nullptr, int waitMillis = kEventWaitMillis);

  // Closes the peer, so that its port refuses connections.
  void close();

 private:
  int fd_ = -1;
  int family_ = 0;
  uint16_t port_ = 0;
};

// Receives on `fd` for at most two seconds; the bytes read (empty on time-out or error).
std::string receiveSome(int fd, size_t maximum = 65536);
// A loopback port nothing listens on (bound once, then released).
uint16_t unusedPort(const std::string& address);
// The numeric address and port of a socket's local end.
std::string localAddress(int fd, uint16_t* port = nullptr);

}  // namespace Quarn::Testing
