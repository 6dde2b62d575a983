// The raw TCP connections of the fallback test's download: opening them with a
// time-out and reading HTTP header lines from them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/NameResolver.h"
#include "platform/posix/SocketApi.h"

namespace Quarn::Tachymark {

// The socket calls of the fallback test, one-line wrappers like the engine's, plus
// the one the engine does not need. Shared by every worker thread; stateless.
class LegacySocketApi : public Posix::SocketApi {
 public:
  virtual int getsockopt(int fd, int level, int name, void* value, socklen_t* length);
};

// Opens a blocking TCP connection to the current entry of `addresses` on `port`,
// waiting at most 10 seconds, with a 10-second receive time-out. Returns the
// descriptor, or -1 with errno describing the failure (ETIMEDOUT for a connect
// that did not finish in time).
int connectWithTimeout(LegacySocketApi& api, ResolvedAddresses& addresses, uint16_t port);

// Clears O_NONBLOCK when `blocking` is non-zero, sets it otherwise. 0, or -1.
int setSocketBlocking(LegacySocketApi& api, int fd, int16_t blocking);

// Reads one line a byte at a time, up to `maximum` bytes, into `buffer` (which
// holds maximum + 1): a carriage return is dropped, a line feed ends the line, and
// the text ends with a zero byte. Returns the bytes consumed when a line feed came
// or the maximum was reached, or minus the bytes consumed (0 when none) when the
// read failed or the peer closed first.
int readLine(LegacySocketApi& api, int fd, char* buffer, int maximum);

// The error name of a failed connect: "NoRouteToHostException",
// "ConnectionRefusedException", "TimeoutException" or "UnknownException".
const char* legacyConnectErrorName(int errnoValue);

}  // namespace Quarn::Tachymark
