/*
 * Opens the fallback download's raw connections, names a failed open and reads response lines
 * against a deadline. A LegacyDeadline fixes its start when it is built, and readLine asks it
 * before each one-byte receive how long that receive may wait, so the waits of a whole line share
 * one budget.
 */
#include "cli/fallback/LegacySocket.h"

#include <cerrno>

namespace Quarn::Tachymark {

ConnectionAttempt connectWithTimeout(ISocketFactory& sockets, ResolvedAddresses& addresses,
                                     uint16_t port) {
  return sockets.openConnection(addresses, port, kLegacyConnectTimeoutMillis,
                                kLegacyReceiveTimeoutMillis);
}

const char* legacyConnectErrorName(int errnoValue) {
  switch (errnoValue) {
    case EHOSTUNREACH:
      return "NoRouteToHostException";
    case ECONNREFUSED:
      return "ConnectionRefusedException";
    case ETIMEDOUT:
      return "TimeoutException";
    default:
      return "UnknownException";
  }
}

LegacyDeadline::LegacyDeadline(std::shared_ptr<SuiteClock> clock, uint64_t durationMicros)
    : clock_(std::move(clock)), start_(clock_->now()), durationMicros_(durationMicros) {}

uint64_t LegacyDeadline::elapsedMicros() const {
  const uint64_t now = clock_->now();
  return now > start_ ? now - start_ : 0;
}

uint64_t LegacyDeadline::millisLeft() const {
  const uint64_t elapsed = elapsedMicros();
  if (elapsed >= durationMicros_) return 0;
  // Rounded up so that a rest below one millisecond still allows a wait: 1500 microseconds left
  // give 2, 1 microsecond gives 1, and 0 is kept for a deadline that has passed.
  return (durationMicros_ - elapsed + 999) / 1000;
}

int readLine(IConnection& connection, std::string& line, int maximum,
             const LegacyDeadline& deadline) {
  line.clear();
  int consumed = 0;
  while (consumed < maximum) {
    // Each byte would otherwise get the whole receive time-out again: a server
    // that trickles a line could hold the work for as long as it liked.
    const uint64_t wait = deadline.millisLeft();
    if (wait == 0) return -consumed;
    char byte = 0;
    const IoResult got = connection.receive(&byte, 1, wait);
    if (!got.ok || got.bytes <= 0) return -consumed;
    // Counted before the byte is looked at, so the dropped carriage return and the line feed count
    // too: "OK\r\n" leaves "OK" in line and returns 4.
    ++consumed;
    if (byte == '\r') continue;
    if (byte == '\n') break;
    line += byte;
  }
  return consumed;
}

}  // namespace Quarn::Tachymark
