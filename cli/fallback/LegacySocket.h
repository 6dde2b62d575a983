// The raw TCP connections of the fallback test's download: how they are opened
// and how a failed open is named.
#pragma once

#include <cstdint>

#include "platform/NameResolver.h"

namespace Quarn::Posix {
class SocketApi;
}

namespace Quarn::Tachymark {

// Opens a blocking TCP connection to the current entry of `addresses` on `port`,
// waiting at most 10 seconds, with a 10-second receive time-out. Returns the
// descriptor, or -1 with errno describing the failure (ETIMEDOUT for a connect
// that did not finish in time).
int connectWithTimeout(Posix::SocketApi& api, ResolvedAddresses& addresses, uint16_t port);

// The error name of a failed connect: "NoRouteToHostException",
// "ConnectionRefusedException", "TimeoutException" or "UnknownException".
const char* legacyConnectErrorName(int errnoValue);

}  // namespace Quarn::Tachymark
