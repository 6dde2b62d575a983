#include "engine/measure/StageReading.h"

#include <algorithm>

namespace Quarn {
namespace {

// Settles one count's speed from its own trace.
void settle(Reading& r, const FinalCounts& counts) {
  const bool client = r.measureMethod == Config::kMeasureMethodClient;
  const CountTrace* trace = client ? &counts.client : counts.server ? &*counts.server : nullptr;
  if (!trace) return;
  SteadyRateInput input;
  input.points = trace->points;
  if (r.samples.empty()) r.samples = trace->samples;
  if (client) {
    if (r.bytes > 0) r.bytes += counts.uncounted;
    input.bytes = r.bytes;
    input.connections = counts.ramps;
    input.rampAllowance = counts.rampAllowance;
  } else {
    input.bytes = r.bytes + (r.bytes > 0 ? counts.heldByPeers : 0);
    // Of the stage's own ramps only the writes' growth shows on the server's
    // count, on its clock, which started before the client's.
    const int64_t offset = r.elapsed - counts.clientElapsed;
    for (const ConnectionRamp& c : counts.ramps) {
      if (c.writesGrew < 0) continue;
      ConnectionRamp writes;
      writes.writesGrew = std::max<int64_t>(c.writesGrew + offset, 0);
      input.connections.push_back(writes);
    }
  }
  input.elapsed = r.elapsed;
  r.bandwidth = steadyRate(input);
}

}  // namespace

int64_t rampAllowance(std::optional<int64_t> idleLatencyMicros) {
  if (!idleLatencyMicros || *idleLatencyMicros <= 0) return kRampAllowanceMicros;
  return std::max(kShortestRampAllowanceMicros, kRampRoundTrips * *idleLatencyMicros);
}

Reading combineCounts(const Reading& client, const std::optional<Reading>& server,
                      uint32_t measureMethod) {
  if (!server || server->progress <= 0.0) return client;
  if (measureMethod == Config::kMeasureMethodServer) {
    // The server's count is the stage's measurement; the client's rides along.
    Reading m = *server;
    m.setAlternate(client);
    m.packetsSent = client.packetsSent;
    m.packetsReceived = client.packetsReceived;
    m.packetsDuplicated = client.packetsDuplicated;
    m.packetsMaxId = client.packetsMaxId;
    m.stageType = client.stageType;
    return m;
  }
  Reading r = client;
  r.setAlternate(*server);
  return r;
}

Reading settleCounts(Reading reading, const FinalCounts& counts) {
  settle(reading, counts);
  if (reading.alternate) {
    Reading other = *reading.alternate;
    settle(other, counts);
    reading.setAlternate(other);
  }
  return reading;
}

}  // namespace Quarn
