#include "engine/measure/StageReading.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Quarn {
namespace {

constexpr int64_t kMs = 1000;
constexpr double kRate = 12.5e6;  // bytes per second

// A count of the upload while it runs: the client's (with its packet
// counters), or the server's, whose clock started earlier.
Reading runningCount(uint32_t measureMethod, uint64_t bytes, double progress) {
  const bool client = measureMethod == Config::kMeasureMethodClient;
  Reading r;
  r.bytes = bytes;
  r.progress = progress;
  r.elapsed = client ? 5000 * kMs : 5300 * kMs;
  r.stageType = client ? StageType::Upload : StageType::Metadata;
  r.measureMethod = measureMethod;
  if (client) {
    r.packetsSent = 100;
    r.packetsReceived = 90;
    r.packetsDuplicated = 2;
    r.packetsMaxId = 99;
  }
  return r;
}

Reading clientCount(uint64_t bytes) {
  return runningCount(Config::kMeasureMethodClient, bytes, 0.5);
}

Reading serverCount(uint64_t bytes, double progress) {
  return runningCount(Config::kMeasureMethodServer, bytes, progress);
}

TEST(StageReadingTest, TheMeasureMethodPicksTheCountThatLeads) {
  struct Case {
    const char* name;
    uint32_t measureMethod;  // the stage's
    std::optional<Reading> server;
    uint64_t leadBytes;
    std::optional<uint64_t> besideBytes;  // the alternate's
  };
  const std::vector<Case> cases = {
      {"measured by the server, which reported", Config::kMeasureMethodServer,
       serverCount(900, 0.5), 900, 1000},
      {"measured by the client", Config::kMeasureMethodClient, serverCount(900, 0.5), 1000, 900},
      // Until the server has reported, its count is no count.
      {"a server that has not reported", Config::kMeasureMethodServer, serverCount(900, 0.0), 1000,
       std::nullopt},
      {"no server count (none, or refused)", Config::kMeasureMethodServer, std::nullopt, 1000,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading r = combineCounts(clientCount(1000), c.server, c.measureMethod);
    EXPECT_EQ(r.bytes, c.leadBytes);
    ASSERT_EQ(static_cast<bool>(r.alternate), c.besideBytes.has_value());
    if (c.besideBytes) {
      EXPECT_EQ(r.alternate->bytes, *c.besideBytes);
      EXPECT_NE(r.alternate->measureMethod, r.measureMethod);
    }
    // Whichever leads, the reading is the upload's, with the client's packet counters.
    EXPECT_EQ(r.stageType, StageType::Upload);
    EXPECT_EQ(r.packetsSent, 100);
    EXPECT_EQ(r.packetsReceived, 90);
    EXPECT_EQ(r.packetsDuplicated, 2);
    EXPECT_EQ(r.packetsMaxId, 99);
  }
}

TEST(StageReadingTest, TheRampAllowanceFollowsTheIdleLatency) {
  struct Case {
    std::optional<int64_t> latency;
    int64_t allowance;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kRampAllowanceMicros},
      {0, kRampAllowanceMicros},
      {-5 * kMs, kRampAllowanceMicros},
      {10 * kMs, kShortestRampAllowanceMicros},  // six round trips are less than the shortest
      {50 * kMs, 300 * kMs},
      {200 * kMs, 1200 * kMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latency ? std::to_string(*c.latency) : "none");
    EXPECT_EQ(rampAllowance(c.latency), c.allowance);
  }
}

// A trace of 10 s, a point each tenth of a second, of `counted` bytes by t seconds.
CountTrace traced(const std::function<double(double)>& counted, double seconds = 10.0) {
  CountTrace trace;
  for (int i = 1; i < static_cast<int>(seconds * 10 + 0.5); ++i) {
    ThroughputSample p;
    p.elapsed = i * 100 * kMs;
    p.bytes = static_cast<uint64_t>(counted(i / 10.0));
    trace.points.push_back(p);
    if (i % 5 == 0) trace.samples.push_back(p);
  }
  return trace;
}

Reading finished(uint64_t bytes, int64_t elapsed, uint32_t measureMethod) {
  Reading r;
  r.bytes = bytes;
  r.elapsed = elapsed;
  r.progress = 1.0;
  r.measureMethod = measureMethod;
  r.bandwidth = 1;  // the calculator's estimate, which the settled rate replaces
  return r;
}

// A quarter of the rate until 1.7 s (on the count's own clock), then the full rate.
double heldBack(double t) {
  return t < 1.7 ? 0.25 * kRate * t : 0.25 * kRate * 1.7 + kRate * (t - 1.7);
}
// The full rate after a second of slow start.
double ramped(double t) { return t < 1.0 ? kRate * t * t / 2 : kRate * (t - 0.5); }

TEST(StageReadingTest, EachCountIsSettledFromItsOwnTrace) {
  // The client's count ramps for a second; the server's runs at half its rate.
  FinalCounts counts;
  counts.client = traced(ramped);
  counts.server = traced([](double t) { return ramped(t) / 2; });
  counts.clientElapsed = 10000 * kMs;
  const auto clientBytes = static_cast<uint64_t>(ramped(10.0));
  const auto serverBytes = static_cast<uint64_t>(ramped(10.0) / 2);

  for (uint32_t lead : {Config::kMeasureMethodClient, Config::kMeasureMethodServer}) {
    SCOPED_TRACE(lead == Config::kMeasureMethodClient ? "the client leads" : "the server leads");
    const bool clientLeads = lead == Config::kMeasureMethodClient;
    Reading r = finished(clientLeads ? clientBytes : serverBytes, 10000 * kMs, lead);
    r.setAlternate(
        finished(clientLeads ? serverBytes : clientBytes, 10000 * kMs,
                 clientLeads ? Config::kMeasureMethodServer : Config::kMeasureMethodClient));
    const Reading settled = settleCounts(r, counts);
    const Reading& client = clientLeads ? settled : *settled.alternate;
    const Reading& server = clientLeads ? *settled.alternate : settled;
    // The ramp is left out: the rate after it, not bytes over the stage.
    EXPECT_NEAR(static_cast<double>(client.bandwidth), kRate, 0.01 * kRate);
    EXPECT_NEAR(static_cast<double>(server.bandwidth), kRate / 2, 0.01 * kRate);
    EXPECT_EQ(client.bytes, clientBytes);
    EXPECT_EQ(server.bytes, serverBytes);
    // A reading that carried no samples gets its count's.
    EXPECT_EQ(client.samples.size(), counts.client.samples.size());
    EXPECT_EQ(server.samples.size(), counts.server->samples.size());
  }
}

TEST(StageReadingTest, WhatTheKernelsCarriedCountsOnlyBesideACount) {
  struct Case {
    const char* name;
    uint32_t measureMethod;
    uint64_t bytes;
    uint64_t settledBytes;
  };
  const std::vector<Case> cases = {
      {"the client's count takes what arrived by the end", Config::kMeasureMethodClient, 5000000,
       5070000},
      // Bytes the kernels carried are no measurement of their own.
      {"a client count of nothing stays nothing", Config::kMeasureMethodClient, 0, 0},
      // What the server holds beyond a gap goes into its rate, not into the bytes it reported.
      {"the server's count stays as reported", Config::kMeasureMethodServer, 5000000, 5000000},
  };
  FinalCounts counts;
  counts.client = traced([](double t) { return 500000.0 * t; });
  counts.server = counts.client;
  counts.uncounted = 70000;
  counts.heldByPeers = 40000;
  counts.clientElapsed = 10000 * kMs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading settled = settleCounts(finished(c.bytes, 10000 * kMs, c.measureMethod), counts);
    EXPECT_EQ(settled.bytes, c.settledBytes);
  }
}

TEST(StageReadingTest, AReadingWithoutItsCountsTraceKeepsItsSpeed) {
  FinalCounts counts;
  counts.client = traced(ramped);
  Reading server = finished(1000, 10000 * kMs, Config::kMeasureMethodServer);
  server.samples.push_back(ThroughputSample{500 * kMs, 0, 50, 100});
  const Reading settled = settleCounts(server, counts);
  EXPECT_EQ(settled.bandwidth, 1);
  EXPECT_EQ(settled.samples.size(), 1u);
}

// An upload whose small writes held it back until they began to grow: the
// rate they held is ramp, on the server's count as on the client's, whose
// clock started later (the warm-up).
TEST(StageReadingTest, WritesThatGrewAreRampOnTheServersClockToo) {
  constexpr int64_t kWarmUp = 1000 * kMs;  // the server's clock runs this much ahead
  struct Case {
    const char* name;
    uint32_t measureMethod;
    int64_t writesGrew;  // µs on the client's clock
    bool rampLeftOut;
  };
  const std::vector<Case> cases = {
      {"the client's count", Config::kMeasureMethodClient, 1650 * kMs, true},
      {"the server's count", Config::kMeasureMethodServer, 1650 * kMs - kWarmUp, true},
      // Long before the rise, so not what made it.
      {"the server's count, writes grown earlier", Config::kMeasureMethodServer,
       500 * kMs - kWarmUp, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FinalCounts counts;
    counts.client = traced(heldBack);
    counts.server = counts.client;
    counts.clientElapsed = 10000 * kMs - kWarmUp;
    ConnectionRamp upload;
    upload.carried.assign(counts.client.points.size(), 0);
    upload.writesGrew = c.writesGrew;
    counts.ramps = {upload};
    const Reading settled = settleCounts(
        finished(static_cast<uint64_t>(heldBack(10.0)), 10000 * kMs, c.measureMethod), counts);
    const double overall = heldBack(10.0) / 10.0;
    EXPECT_NEAR(static_cast<double>(settled.bandwidth), c.rampLeftOut ? kRate : overall,
                0.005 * kRate);
  }
}

}  // namespace
}  // namespace Quarn
