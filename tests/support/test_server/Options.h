// The test server's command line: what it listens on, what it accepts, and the
// faults it plays so that tests reach every error path of the client.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Quarn::LineServer {

// Connection numbers (1 for the first connection accepted) a fault applies to.
struct ConnectionRange {
  uint64_t first = 1;
  uint64_t last = UINT64_MAX;
  bool contains(uint64_t number) const { return number >= first && number <= last; }
};

struct Options {
  // Listening.
  uint16_t port = 0;                   // 0: the kernel chooses; printed either way
  std::vector<std::string> addresses;  // loopback only; 127.0.0.1 when none given
  uint64_t timeLimitSeconds = 120;     // the server ends itself after this
  bool exitOnStdinEof = false;         // end when standard input closes (the test helper)
  std::string logPath;                 // connection log; none when empty

  // Protocol.
  std::vector<uint8_t> keyMask;  // 32 bytes, from --key-mask or the build setting
  bool acceptAes = true;
  bool acceptRotation = true;
  bool acceptPlain = true;
  std::string version = "2.11.3";  // announced in the greeting reply
  std::string build = "tachymark-test-server";
  std::vector<std::string> capabilities = {"UPLOAD_STATS", "INITPLOSS", "PLOSS"};
  int plossValues = 3;                // 1: "PLOSS <received>"; 3: with dupes and max id
  uint64_t pacingBytesPerSecond = 0;  // 0: unpaced
  uint64_t udpDropEvery = 0;          // drop every n-th LOSS datagram; 0: none

  // Faults.
  bool refuseConnections = false;  // bind the TCP port but never listen
  std::optional<ConnectionRange> resetConnections;
  ConnectionRange faultConnections;         // the connections the faults below apply to
  std::string faultOnCommand;               // close and stall count from this command's reply on
  std::optional<uint64_t> closeAfterBytes;  // bytes the server sends before it closes
  uint64_t faultLimit = 0;                  // close and stall strike this many connections; 0: all
  uint64_t stallMillis = 0;
  uint64_t stallAfterBytes = 0;
  std::optional<uint64_t> stallAfterReceived;  // stall once this much upload payload came instead
  std::set<std::string> errorCommands;
  std::set<std::string> malformedCommands;
  std::map<std::string, std::string> replies;
  std::map<std::string, uint64_t> delaysMillis;
  std::vector<uint64_t> pingDelaysMillis;  // before the 1st, 2nd, ... PING the server answers
  std::string replySuffix;                 // appended to every reply line before its line feed
  // The upload report stream closes after this many reports, and every later
  // UPLOAD_STATS request is refused.
  std::optional<uint64_t> statsBreakAfter;
  bool statsAcceptAgain = false;        // requests after the break are answered (and break again)
  std::vector<std::string> statsLines;  // report lines sent in turn, the last repeated
  // Hostile peers: replies that no real server sends.
  std::set<std::string> endlessCommands;  // answered with a line that never ends
  // What every upload report is: "deep", "numbers", "silent", "repeat", "half" or "quarter".
  std::string reportFault;
  std::string echoTime;  // RECV echoes carry this in place of the send time
  // PONG lines sent with the GETIP reply, in its write: answers that come before
  // any PING.
  uint64_t earlyPongs = 0;
};

struct ParseOutcome {
  bool ok = false;
  bool helpRequested = false;
  std::string error;  // why the command line was refused
};

// Fills `options` from argv (argv[0] is skipped).
ParseOutcome parseOptions(int argc, const char* const* argv, Options& options);

// The usage text, one line per option, from the same table the parser uses.
std::string usageText();

// "2", "1-3" or "4-" into a range; false for anything else.
bool parseConnectionRange(const std::string& text, ConnectionRange& range);

// Decimal digits only, no sign, no overflow.
bool parseUnsigned(const std::string& text, uint64_t& value);

// Replaces \n, \r, \t, \\ and \xHH by the bytes they stand for.
std::string unescapeArgument(const std::string& text);

// 64 hex digits into 32 bytes.
bool parseKeyMask(const std::string& hex, std::vector<uint8_t>& mask);

}  // namespace Quarn::LineServer
