// A plain blocking TCP connection for a caller that speaks its own protocol on
// it byte by byte (the HTTP fallback's raw download). The line-protocol stages
// use ISocket instead, which they open, bind and tune themselves. Made by
// ISocketFactory::openConnection; the POSIX implementation lives in posix/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/Error.h"

namespace Quarn {

// Used by one thread at a time.
class IConnection {
 public:
  // Closes the connection when it is still open.
  virtual ~IConnection() = default;

  // Sends at most `length` bytes and returns the count the system took. A peer
  // that has gone fails the call with its error; it never raises SIGPIPE.
  virtual IoResult send(const void* data, size_t length) = 0;
  // Waits at most `waitMillis`, and never longer than the connection's receive
  // time-out, for bytes to arrive, then takes at most `length` of them. 0 bytes
  // with ok: the peer closed. A wait that runs out fails with code 25 and
  // sub-code ETIMEDOUT; a signal does not end the wait.
  virtual IoResult receive(void* buffer, size_t length, uint64_t waitMillis) = 0;
  // Releases the connection; later sends and receives fail. Repeated closes are harmless.
  virtual void close() = 0;
};

// A connection, or why there is none.
struct ConnectionAttempt {
  std::shared_ptr<IConnection> connection;  // empty on failure
  // Code 25 with the system's error number as sub-code (ETIMEDOUT for a connect
  // that did not finish in time, EADDRNOTAVAIL without an address); code 30 on success.
  Error error;
};

}  // namespace Quarn
