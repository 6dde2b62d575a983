// Blocking TCP connections named by their descriptors, over the socket-call seam:
// for a caller that speaks its own protocol byte by byte on a plain connection
// (the HTTP fallback's download). Every function is stateless and may run on any
// thread; errno describes a failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarn {
class ResolvedAddresses;
}

namespace Quarn::Posix {

class SocketApi;

// Opens a blocking TCP connection to the current entry of `addresses` on `port`,
// waiting at most `connectTimeoutMillis` for the connect, and sets a receive
// time-out of `receiveTimeoutSeconds`. Returns the descriptor, or -1 with errno
// describing the failure (ETIMEDOUT for a connect that did not finish in time).
int connectBlocking(SocketApi& api, ResolvedAddresses& addresses, uint16_t port,
                    int connectTimeoutMillis, long receiveTimeoutSeconds);

// Clears O_NONBLOCK when `blocking` is non-zero, sets it otherwise. 0, or -1.
int setSocketBlocking(SocketApi& api, int fd, int16_t blocking);

// Reads one line a byte at a time, up to `maximum` bytes, into `buffer` (which
// holds maximum + 1): a carriage return is dropped, a line feed ends the line, and
// the text ends with a zero byte. Returns the bytes consumed when a line feed came
// or the maximum was reached, or minus the bytes consumed (0 when none) when the
// read failed or the peer closed first.
int readLine(SocketApi& api, int fd, char* buffer, int maximum);

// Sends at most `length` bytes; a peer that has gone fails the call instead of
// raising SIGPIPE. The count sent, or -1.
int64_t sendSome(SocketApi& api, int fd, const void* data, size_t length);

// Receives at most `length` bytes, restarted when a signal interrupts the wait.
// The count received, 0 when the peer closed, or -1 (also when the receive time-out passed).
int64_t receiveSome(SocketApi& api, int fd, void* buffer, size_t length);

// Releases the descriptor.
void closeConnection(SocketApi& api, int fd);

}  // namespace Quarn::Posix
