/*
 * Checks the values a Reading derives from its plain fields: packet loss, finality, time texts and
 * the frozen snapshot. Counters start at -1, meaning no value, and the derived results have to
 * keep that apart from a real zero. Copies of a reading share its alternate reading, which is
 * replaced as a whole and not changed in place.
 */
#include "engine/measure/Reading.h"

#include <gtest/gtest.h>

namespace Quarn {
namespace {

TEST(ReadingTest, DefaultReading) {
  Reading reading;
  EXPECT_FALSE(reading.isFinal());
  EXPECT_EQ(reading.packetLossPercent(), -1.0);
  EXPECT_EQ(reading.measureMethodText(), "client");
  EXPECT_EQ(reading.packetsSent, -1);
  EXPECT_EQ(reading.packetsMaxId, -1);
  EXPECT_EQ(reading.stageType, StageType::None);
  EXPECT_FALSE(reading.error.isError());
  EXPECT_FALSE(reading.snapshot.set);
  EXPECT_FALSE(reading.alternate);
  EXPECT_FALSE(reading.servers.has_value());
  // The default method reads as client; 0 and the unknown 7 both read as server.
  reading.measureMethod = 0;
  EXPECT_EQ(reading.measureMethodText(), "server");
  reading.measureMethod = 7;
  EXPECT_EQ(reading.measureMethodText(), "server");
}

TEST(ReadingTest, LatencyConstruction) {
  Error error(1, "Cannot write");
  // The arguments are positional and mostly plain numbers, so each gets its own value and a
  // swapped pair would show up below.
  Reading reading(20000, 21000, 5, 6, 7, 800, 1, error, 0.5);
  EXPECT_EQ(reading.stageType, StageType::Latency);
  EXPECT_EQ(reading.latency, 20000);
  EXPECT_EQ(reading.currentLatency, 21000);
  EXPECT_EQ(reading.startTime, 5u);
  EXPECT_EQ(reading.startWallTime, 6u);
  EXPECT_EQ(reading.elapsed, 7);
  EXPECT_EQ(reading.jitter, 800);
  EXPECT_EQ(reading.latencyTransport, 1u);
  EXPECT_EQ(reading.error, error);
  EXPECT_EQ(reading.progress, 0.5);
  EXPECT_EQ(reading.packetsReceived, -1);
  EXPECT_EQ(reading.measureMethod, 1u);
}

TEST(ReadingTest, PacketLossPercentTable) {
  struct Case {
    double progress;
    int32_t sent, received, maxId;
    double expected;
  };
  // While running, the loss is measured against maxId + 1, since ids start at 0: maxId 9 means 10
  // packets could have arrived, and 5 received give 50%. Once finished, all 100 sent packets count
  // and the same 5 give 95%.
  const Case cases[] = {
      {1.0, 10, 0, -1, -1.0},   // nothing received: no value, not 100
      {1.0, 0, 5, -1, -1.0},    // nothing sent
      {1.0, -1, -1, -1, -1.0},  // no counters
      {0.5, 100, 5, 9, 50.0},   // running: the packets the server could have seen
      {0.5, 100, 5, -1, 95.0},  // running without a sequence number
      {1.0, 100, 5, 9, 95.0},   // finished: every packet sent counts
      {1.0, 10, 12, -1, 0.0},   // more received than sent
      {1.0, 10, 10, 9, 0.0},   {1.0, 4, 3, -1, 25.0},
      {0.2, 1000, 1, 0, 0.0},  // maxId 0: one packet could have arrived, one did
      {0.2, 3, 1, 0, 0.0},
  };
  for (const Case& c : cases) {
    Reading reading;
    reading.progress = c.progress;
    reading.packetsSent = c.sent;
    reading.packetsReceived = c.received;
    reading.packetsMaxId = c.maxId;
    EXPECT_DOUBLE_EQ(reading.packetLossPercent(), c.expected)
        << c.progress << " " << c.sent << " " << c.received << " " << c.maxId;
  }
}

TEST(ReadingTest, FinalByProgressOrSnapshot) {
  Reading reading;
  // Finality needs the full 1.0; a value this close is not rounded up.
  reading.progress = 0.999999;
  EXPECT_FALSE(reading.isFinal());
  reading.elapsed = 3600000;
  reading.bytes = 1000;
  reading.bandwidth = 11;
  reading.windowBandwidth = 12;
  reading.trimmedBandwidth = 13;
  reading.averageBandwidth = 14;
  // Copies the current figures and makes the reading final although its progress is still below 1.
  reading.takeSnapshot();
  EXPECT_TRUE(reading.isFinal());
  EXPECT_TRUE(reading.snapshot.set);
  EXPECT_EQ(reading.snapshot.elapsed, 3600000);
  EXPECT_EQ(reading.snapshot.bytes, 1000);
  EXPECT_EQ(reading.snapshot.bandwidth, 11);
  EXPECT_EQ(reading.snapshot.windowBandwidth, 12);
  EXPECT_EQ(reading.snapshot.trimmedBandwidth, 13);
  EXPECT_EQ(reading.snapshot.averageBandwidth, 14);

  Reading finished;
  finished.progress = 1.0;
  EXPECT_TRUE(finished.isFinal());
}

TEST(ReadingTest, TimeTextsUseWholeSeconds) {
  Reading reading;
  // The start is 1999998 us, cut to 1 s. Adding 1 us still stays in that second, while adding 2
  // reaches 2000000 and the finish text moves on.
  reading.startWallTime = 2000000 - 2;
  reading.elapsed = 1;
  EXPECT_EQ(reading.startTimeText(), "1970-01-01T00:00:01Z");
  EXPECT_EQ(reading.finishTimeText(), "1970-01-01T00:00:01Z");
  reading.elapsed = 2;
  EXPECT_EQ(reading.finishTimeText(), "1970-01-01T00:00:02Z");
}

TEST(ReadingTest, AlternateIsASharedCopy) {
  Reading reading;
  Reading server;
  server.bytes = 77;
  server.measureMethod = 0;
  reading.setAlternate(server);
  // Changing the source afterwards must not reach the stored copy, which keeps 77.
  server.bytes = 78;
  ASSERT_TRUE(reading.alternate);
  EXPECT_EQ(reading.alternate->bytes, 77u);
  Reading copy = reading;
  EXPECT_EQ(copy.alternate.get(), reading.alternate.get());
  Reading other;
  other.bytes = 5;
  // Installs a new object instead of writing through the shared pointer, so the earlier copy still
  // sees 77.
  reading.setAlternate(other);
  EXPECT_EQ(reading.alternate->bytes, 5u);
  EXPECT_EQ(copy.alternate->bytes, 77u);
}

}  // namespace
}  // namespace Quarn
