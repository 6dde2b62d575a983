// The link emulator's command line: the path's settings per direction, its
// counts, the namespaces' TCP settings, and the two commands it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LinkPath.h"

namespace Quarn::LinkEmulator {

// A queue's size, in bytes or in bandwidth-delay products of its direction.
struct QueueSize {
  bool inBdp = true;
  double value = 1;
};

// What one option group sets; unset values come from the group that applies
// to both directions, then from the defaults.
struct DirectionOptions {
  std::optional<double> delayMillis;
  std::optional<uint64_t> rateBitsPerSecond;
  std::optional<QueueSize> queue;
  std::optional<double> lossPercent;
  std::vector<RateStep> schedule;  // --rate-at, in the order given
};

struct Options {
  DirectionOptions both;
  DirectionOptions up;    // client to server
  DirectionOptions down;  // server to client
  uint64_t seed = 1;
  bool scheduleFromData = true;  // --schedule-from data (else link)
  uint64_t intervalMillis = 100;
  std::string statsPath;
  std::string tcpWmem;  // "MIN DEFAULT MAX" for net.ipv4.tcp_wmem of both namespaces
  std::string tcpRmem;
  std::string congestionControl;
  std::string serverCommand;
  std::vector<uint16_t> waitListenPorts;
  double timeLimitSeconds = 120;
  std::vector<std::string> clientCommand;
};

struct ParseOutcome {
  bool ok = false;
  bool helpRequested = false;
  std::string error;
};

// Fills `options` from argv (argv[0] is skipped); the words after "--" are the client command.
ParseOutcome parseOptions(int argc, const char* const* argv, Options& options);

std::string usageText();

struct ResolvedPath {
  PathSettings up;
  PathSettings down;
};

// Each direction's settings: its own options, else the shared ones, else the
// defaults (no delay, no bottleneck, a queue of one BDP, no loss, no rate
// schedule). A queue in BDPs is that many times the direction's rate (its
// first, --rate) times the round trip (both delays), and never less than two
// full packets (unless N is 0). A schedule is in time order; of two steps at
// the same time the later given stands.
ResolvedPath resolvePath(const Options& options);

// Parsers for option values, exposed for their tests.
// "100M", "1.5G", "64k", "800000": bits per second (powers of 1000), above 0.
bool parseRate(const std::string& text, uint64_t& bitsPerSecond);
// "250000", "64k", "4Mi": bytes.
bool parseBytes(const std::string& text, uint64_t& bytes);
// "3:200M": from 3 s on, 200 Mbit/s (the seconds a plain decimal).
bool parseRateStep(const std::string& text, RateStep& step);
// A plain decimal number, not negative: "10", "0.25".
bool parseDecimal(const std::string& text, double& value);
// Three byte counts as net.ipv4.tcp_wmem takes them, rewritten with single spaces.
bool parseBufferTriple(const std::string& text, std::string& normalized);

}  // namespace Quarn::LinkEmulator
