// The raw TCP connections of the fallback test's download: how they are opened,
// how a failed open is named, and how the work reads lines from them without
// waiting past the end of its duration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/measure/SuiteClock.h"
#include "platform/Connection.h"
#include "platform/NameResolver.h"
#include "platform/Socket.h"

namespace Quarn::Tachymark {

// The fallback's own time-outs: a connect waits at most 10 s, a receive at most 10 s.
constexpr uint32_t kLegacyConnectTimeoutMillis = 10000;
constexpr uint32_t kLegacyReceiveTimeoutMillis = 10000;

// Opens a blocking TCP connection through `sockets` to the current entry of
// `addresses` on `port`, with the fallback's time-outs. On failure the error's
// sub-code is the errno value (ETIMEDOUT for a connect that did not finish in time).
ConnectionAttempt connectWithTimeout(ISocketFactory& sockets, ResolvedAddresses& addresses,
                                     uint16_t port);

// The error name of a failed connect: "NoRouteToHostException",
// "ConnectionRefusedException", "TimeoutException" or "UnknownException".
const char* legacyConnectErrorName(int errnoValue);

// The end of a work's duration on its clock, counted from construction.
class LegacyDeadline {
 public:
  LegacyDeadline(std::shared_ptr<SuiteClock> clock, uint64_t durationMicros);

  // Microseconds since construction (0 when the clock went back).
  uint64_t elapsedMicros() const;
  bool passed() const { return elapsedMicros() >= durationMicros_; }
  // How long a wait may still last: the milliseconds left, rounded up; 0 once passed.
  uint64_t millisLeft() const;

 private:
  const std::shared_ptr<SuiteClock> clock_;
  const uint64_t start_;
  const uint64_t durationMicros_;
};

// Reads one line a byte at a time, up to `maximum` bytes, into `line`: a
// carriage return is dropped and a line feed ends the line. No receive waits
// past `deadline`. Returns the bytes consumed when a line feed came or the
// maximum was reached, or minus the bytes consumed (0 when none) when a receive
// failed, the peer closed or the deadline passed first.
int readLine(IConnection& connection, std::string& line, int maximum,
             const LegacyDeadline& deadline);

}  // namespace Quarn::Tachymark
