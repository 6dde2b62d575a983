// The readings of a download or upload stage from its two counts: the client's
// own and, beside an upload, the server's report. While the stage runs they are
// combined by the stage's measure method; at its end each count's speed is
// settled to the rate its transfer held once the ramp was over.
//
// Plain values in and out; the threaded stage gathers them from its
// calculators and connections.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "engine/measure/Reading.h"
#include "engine/measure/SteadyRate.h"

namespace Quarn {

// How soon after a connection begins its transfer the rise it makes shows in
// the stage's rate: this many idle round trips of its slow start, at least
// the shortest; without a latency result, the default.
constexpr int64_t kRampRoundTrips = 6;
constexpr int64_t kShortestRampAllowanceMicros = 200000;
constexpr int64_t kRampAllowanceMicros = 500000;

// The ramp allowance for the idle latency of the suite's latency stage (µs;
// none without a result).
int64_t rampAllowance(std::optional<int64_t> idleLatencyMicros);

// The stage's reading from the client's count and the server's (`server`: its
// reading while it stands and has reported, else none). The server's leads,
// with the client's beside it and the client's packet counters and stage type,
// when the stage is measured by the server (`measureMethod`); otherwise the
// client's leads, with the server's beside it.
Reading combineCounts(const Reading& client, const std::optional<Reading>& server,
                      uint32_t measureMethod);

// What one count's speed is judged from at the end: its calculator's trace and
// samples.
struct CountTrace {
  std::vector<ThroughputSample> points;
  std::deque<ThroughputSample> samples;
};

// Everything a transfer's final reading is settled with.
struct FinalCounts {
  CountTrace client;
  std::optional<CountTrace> server;  // none without the server's report
  // What the connections' kernels carried that the client had not counted yet.
  uint64_t uncounted = 0;
  // What the server held beyond a gap at the end: it arrived, but the server's
  // count of what it read leaves it out.
  uint64_t heldByPeers = 0;
  // Each connection's share of the client's trace, on the client's clock.
  std::vector<ConnectionRamp> ramps;
  // µs the client's count had run at the end; the server's clock started
  // before it (with the first pass, before the warm-up).
  int64_t clientElapsed = 0;
  int64_t rampAllowance = kRampAllowanceMicros;
};

// The reading a transfer completes with: its bytes and time stay the whole
// stage's (the client's with what its kernels carried by the end, the
// server's as reported); the speed of the reading, and of the one beside it,
// is the rate its own count held once the ramp was over. One rule whichever
// count leads, final or not.
Reading settleCounts(Reading reading, const FinalCounts& counts);

}  // namespace Quarn
