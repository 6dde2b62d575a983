/*
 * Checks how events on one direction of the link are sorted into time intervals, summed into
 * totals and written out as JSON. DirectionStats takes deliveries, drops, queue levels and idle
 * spans with absolute times and places them by their distance from an origin. The report holds
 * pointers to two such objects, and the JSON text is read back with a strict parser to compare
 * names, units and number formats.
 */
#include "LinkStats.h"

#include <gtest/gtest.h>

#include <sstream>

#include "PacketBuilder.h"
#include "support/platform/StrictJson.h"

namespace Quarn::LinkEmulator {
namespace {

using Testing::ipv4Segment;
using Testing::SegmentSpec;

constexpr Nanos kMilli = 1000000;
// Not zero, so that an interval worked out from the absolute time instead of the time since the
// origin would show.
constexpr Nanos kOrigin = 5000 * kMilli;

// The view points into the vector and owns nothing, so the packet has to outlive the use of the
// view.
PacketView view(const std::vector<uint8_t>& packet, Nanos due) {
  return {packet.data(), packet.size(), due};
}

TEST(DirectionStats, CountsEachEventInTheIntervalOfItsTime) {
  DirectionStats stats(kOrigin, 100 * kMilli, 4);
  SegmentSpec spec;
  spec.syn = true;
  const auto syn = ipv4Segment(spec);
  spec.syn = false;
  spec.sequence = 1001;
  spec.payload = 1448;
  const auto data = ipv4Segment(spec);
  // The first byte reads as an IPv4 header of 20 bytes, but the protocol byte is 0x45 too, not
  // TCP's 6. It counts as a packet with its bytes and adds no TCP payload.
  const std::vector<uint8_t> udp(100, 0x45);

  // The first argument carries the due time, the second the time of writing; their difference is
  // the lateness.
  stats.delivered(view(syn, kOrigin), kOrigin);
  stats.delivered(view(data, kOrigin + 99 * kMilli), kOrigin + 99 * kMilli + 40000);
  // An interval includes its start and excludes its end: 99 ms falls in interval 0, exactly 100 ms
  // in interval 1.
  stats.delivered(view(data, kOrigin + 100 * kMilli),
                  kOrigin + 100 * kMilli);  // a retransmission, in interval 1
  stats.delivered(view(udp, kOrigin + 150 * kMilli), kOrigin + 150 * kMilli);
  stats.dropped(kOrigin + 250 * kMilli, Verdict::kDroppedQueue);
  stats.dropped(kOrigin + 250 * kMilli, Verdict::kDroppedLoss);
  stats.dropped(kOrigin + 250 * kMilli, Verdict::kDroppedNoRoom);
  // An interval keeps the highest queue level, so the lower 1500 that follows must not replace
  // 3000.
  stats.queueHeld(kOrigin + 260 * kMilli, 3000);
  stats.queueHeld(kOrigin + 270 * kMilli, 1500);
  // No event falls after 270 ms; this call makes the empty fourth interval exist, from 300 to 400
  // ms.
  stats.extendTo(kOrigin + 350 * kMilli);

  const auto& intervals = stats.intervals();
  ASSERT_EQ(intervals.size(), 4u);
  EXPECT_EQ(intervals[0].packets, 2u);
  EXPECT_EQ(intervals[0].ipBytes, syn.size() + data.size());
  EXPECT_EQ(intervals[0].tcpPayloadBytes, 1448u);
  EXPECT_EQ(intervals[0].goodputBytes, 1448u);
  // The repeated data segment and the datagram. The repeat adds to the TCP payload, but its bytes
  // are not new, so goodput stays 0.
  EXPECT_EQ(intervals[1].packets, 2u);
  EXPECT_EQ(intervals[1].tcpPayloadBytes, 1448u);
  EXPECT_EQ(intervals[1].goodputBytes, 0u);
  EXPECT_EQ(intervals[2].droppedQueue, 1u);
  EXPECT_EQ(intervals[2].droppedLoss, 1u);
  EXPECT_EQ(intervals[2].droppedForwarder, 1u);
  EXPECT_EQ(intervals[2].maxQueueBytes, 3000u);
  EXPECT_EQ(intervals[3].packets, 0u);
  // Written 40 us after its due time, yet counted when it was due.
  EXPECT_EQ(intervals[0].maxLate, 40000u);
  EXPECT_EQ(intervals[1].maxLate, 0u);

  // Counts add up over the intervals, 2 x 1448 = 2896 bytes of payload, while the queue level is
  // the maximum of the intervals and not their sum.
  const Counts totals = stats.totals();
  EXPECT_EQ(totals.packets, 4u);
  EXPECT_EQ(totals.tcpPayloadBytes, 2896u);
  EXPECT_EQ(totals.goodputBytes, 1448u);
  EXPECT_EQ(totals.maxQueueBytes, 3000u);
  EXPECT_EQ(totals.droppedQueue + totals.droppedLoss + totals.droppedForwarder, 3u);
}

// The idle time counts where the deliveries it left out would have been due,
// split at the intervals' bounds.
TEST(DirectionStats, WireIdleTimeCountsInTheIntervalsOfItsDueTimes) {
  DirectionStats stats(kOrigin, 10 * kMilli, 4);
  // The third argument moves the span: 4 to 17 ms, shifted by 2 ms, becomes 6 to 19 ms, which
  // gives 4 ms to the first interval and 9 ms to the second.
  stats.wireIdle(kOrigin + 4 * kMilli, kOrigin + 17 * kMilli, 2 * kMilli);
  stats.wireIdle(kOrigin - kMilli, kOrigin + kMilli, 0);  // from before the origin: from it
  const std::vector<Counts>& intervals = stats.intervals();
  // Intervals appear as events reach them; the 4 given to the constructor does not make four.
  ASSERT_EQ(intervals.size(), 2u);
  EXPECT_EQ(intervals[0].wireIdle, 5 * kMilli);  // 6 to 10 ms, and 0 to 1 ms
  EXPECT_EQ(intervals[1].wireIdle, 9 * kMilli);  // 10 to 19 ms
  EXPECT_EQ(stats.totals().wireIdle, 14 * kMilli);
}

TEST(WriteStatsJson, WritesSettingsTotalsAndIntervalsOfBothDirections) {
  DirectionStats up(kOrigin, 10 * kMilli, 2);
  DirectionStats down(kOrigin, 10 * kMilli, 2);
  SegmentSpec spec;
  spec.payload = 1000;
  const auto data = ipv4Segment(spec);
  // Due at 15 ms, so it lands in the second interval and the first one stays empty; 25000 ns late
  // is the 0.025 ms expected below.
  up.delivered(view(data, kOrigin + 15 * kMilli), kOrigin + 15 * kMilli + 25000);
  up.dropped(kOrigin + 16 * kMilli, Verdict::kDroppedLoss);
  // With no traffic at all, reaching the origin itself is enough for one interval.
  down.extendTo(kOrigin);

  StatsReport report;
  report.interval = 10 * kMilli;
  report.duration = 20500000;
  report.clientAddress = "10.200.0.1";
  report.serverAddress = "10.200.0.2";
  report.cpuSeconds = 1.25;
  // Filled by position: delay in ns, rate in bits per second, queue in bytes, loss as a fraction,
  // the schedule's steps, and whether data starts the schedule. In the JSON the delay turns into
  // 10.25 ms and the loss into 0.5 percent.
  PathSettings scheduled{10250000, 100000000, 250000, 0.005, {{3000 * kMilli, 200000000}}, true};
  PathSettings open{10 * kMilli, 0, 0, 0, {}, true};
  // The report points to up and down, which must live until the JSON is written. The last three
  // values are the kernel's drops, whether the schedule has started, and when.
  report.directions = {{"up", scheduled, &up, 3, true, 1250 * kMilli},
                       {"down", open, &down, 0, false, 0}};
  std::ostringstream out;
  writeStatsJson(out, report);

  std::string error;
  const auto document = Quarn::Testing::parseStrictJson(out.str(), &error);
  ASSERT_TRUE(document) << error << "\n" << out.str();
  // Returns the number as it was written, so formatting is compared too: 1.25 seconds of CPU must
  // read 1.250. The type check catches a number put in quotes.
  auto number = [&](const std::string& path) {
    const auto& value = document->at(path);
    EXPECT_TRUE(value.isNumber()) << path;
    return value.text;
  };
  EXPECT_EQ(number("interval_ms"), "10");
  EXPECT_EQ(number("duration_ms"), "20.5");
  EXPECT_EQ(document->at("server_address").text, "10.200.0.2");
  EXPECT_EQ(number("up.settings.delay_ms"), "10.25");
  EXPECT_EQ(number("up.settings.rate_bits_per_second"), "100000000");
  EXPECT_EQ(number("up.settings.queue_bytes"), "250000");
  EXPECT_EQ(number("up.settings.loss_percent"), "0.5");
  EXPECT_EQ(number("up.totals.goodput_bytes"), "1000");
  EXPECT_EQ(number("up.totals.dropped_loss"), "1");
  EXPECT_EQ(number("up.totals.kernel_dropped"), "3");
  EXPECT_EQ(number("up.totals.max_late_ms"), "0.025");
  EXPECT_EQ(number("cpu_seconds"), "1.250");
  // The schedule, and when its clock started (never, for the direction without one).
  const auto& steps = document->at("up.settings.rate_schedule").elements;
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].at("from_ms").text, "3000");
  EXPECT_EQ(steps[0].at("rate_bits_per_second").text, "200000000");
  EXPECT_EQ(number("up.schedule_start_ms"), "1250");
  EXPECT_TRUE(document->at("down.settings.rate_schedule").elements.empty());
  EXPECT_TRUE(document->at("down.schedule_start_ms").isNull());
  const auto& intervals = document->at("up.intervals").elements;
  ASSERT_EQ(intervals.size(), 2u);
  // Fixes both the names and their order, so a renamed, added or moved field fails here.
  EXPECT_EQ(
      intervals[1].keys(),
      (std::vector<std::string>{
          "start_ms", "packets", "ip_bytes", "tcp_payload_bytes", "goodput_bytes", "dropped_queue",
          "dropped_loss", "dropped_forwarder", "max_queue_bytes", "max_late_ms", "wire_idle_ms"}));
  EXPECT_EQ(intervals[1].at("start_ms").text, "10");
  EXPECT_EQ(intervals[1].at("packets").text, "1");
  EXPECT_EQ(intervals[1].at("ip_bytes").text, std::to_string(data.size()));
  EXPECT_EQ(document->at("down.intervals").elements.size(), 1u);
}

}  // namespace
}  // namespace Quarn::LinkEmulator
