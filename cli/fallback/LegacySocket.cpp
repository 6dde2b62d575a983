/*
 * Fixes the time limits of the raw download connection and gives a failed connect's errno its
 * error name.
 */
#include "cli/fallback/LegacySocket.h"

#include <cerrno>

#include "platform/posix/BlockingConnection.h"

namespace Quarn::Tachymark {

namespace {

// Milliseconds here, seconds in the next constant: both come to ten seconds.
constexpr int kConnectTimeoutMillis = 10000;
constexpr long kReceiveTimeoutSeconds = 10;

}  // namespace

int connectWithTimeout(Posix::SocketApi& api, ResolvedAddresses& addresses, uint16_t port) {
  return Posix::connectBlocking(api, addresses, port, kConnectTimeoutMillis,
                                kReceiveTimeoutSeconds);
}

const char* legacyConnectErrorName(int errnoValue) {
  switch (errnoValue) {
    case EHOSTUNREACH:
      return "NoRouteToHostException";
    case ECONNREFUSED:
      return "ConnectionRefusedException";
    case ETIMEDOUT:
      return "TimeoutException";
    // An errno without a case of its own, such as ENETUNREACH, ends up here.
    default:
      return "UnknownException";
  }
}

}  // namespace Quarn::Tachymark
