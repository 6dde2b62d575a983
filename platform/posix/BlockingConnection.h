// Blocking TCP connections over the socket-call seam, for a caller that speaks
// its own protocol byte by byte on a plain connection (the HTTP fallback's
// download).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/Connection.h"
#include "platform/posix/SocketApi.h"

namespace Quarn {
class ResolvedAddresses;
}

namespace Quarn::Posix {

class BlockingConnection : public IConnection {
 public:
  // Adopts `fd`, a connected blocking TCP socket of `api`.
  BlockingConnection(std::shared_ptr<SocketApi> api, int fd, uint32_t receiveTimeoutMillis);
  ~BlockingConnection() override;
  BlockingConnection(const BlockingConnection&) = delete;
  BlockingConnection& operator=(const BlockingConnection&) = delete;

  // IConnection
  IoResult send(const void* data, size_t length) override;
  IoResult receive(void* buffer, size_t length, uint64_t waitMillis) override;
  void close() override;

  // The descriptor; -1 once closed.
  int fd() const { return fd_; }

 private:
  const std::shared_ptr<SocketApi> api_;
  int fd_;
  const uint32_t receiveTimeoutMillis_;
};

// Opens a blocking TCP connection to the current entry of `addresses` on `port`
// through `api`, waiting at most `connectTimeoutMillis` for the connect, and
// sets a receive time-out (SO_RCVTIMEO) of `receiveTimeoutMillis`. Each step is
// logged; a failed attempt leaves no descriptor open.
ConnectionAttempt connectBlocking(std::shared_ptr<SocketApi> api, ResolvedAddresses& addresses,
                                  uint16_t port, uint32_t connectTimeoutMillis,
                                  uint32_t receiveTimeoutMillis);

// Clears O_NONBLOCK when `blocking` is non-zero, sets it otherwise. 0, or -1.
int setSocketBlocking(SocketApi& api, int fd, int16_t blocking);

}  // namespace Quarn::Posix
