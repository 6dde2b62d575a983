#include "engine/stages/DeliveryGauge.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/platform/ScriptedSocket.h"

namespace Quarn {
namespace {

using Testing::ScriptedSocket;

constexpr int64_t kSegment = 1448;

// The kernel's counts as a connection with `inOrder` bytes received in order,
// `segments` data segments of which `beyondGap` came after a gap.
TcpCounters received(int64_t inOrder, int64_t segments, int64_t beyondGap,
                     int64_t buffer = 64 << 20) {
  TcpCounters c;
  c.receivedInOrder = inOrder;
  c.segmentsReceived = segments;
  c.outOfOrderSegments = beyondGap;
  c.segmentSize = kSegment;
  c.receiveBuffer = buffer;
  return c;
}

TcpCounters acknowledged(int64_t inOrder, int64_t beyondGap) {
  TcpCounters c;
  c.acknowledged = inOrder;
  c.selectivelyAcknowledged = beyondGap;
  return c;
}

struct Step {
  const char* what;
  TcpCounters counters;
  uint64_t accounted;  // what the stage dealt with by then, in all
  uint64_t uncounted;  // what the gauge reads
};

class DeliveryGaugeTest : public ::testing::Test {
 protected:
  // Starts a gauge at `start`, then reads it at each step in turn.
  void play(DeliveryGauge::Direction direction, const TcpCounters& start,
            const std::vector<Step>& steps) {
    auto socket = std::make_shared<ScriptedSocket>();
    TcpCounters now = start;
    socket->setTcpCounters([&now] { return now; });
    DeliveryGauge gauge(direction);
    EXPECT_EQ(gauge.uncounted(), 0u) << "before the start";
    gauge.start(socket);
    uint64_t accounted = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      now = step.counters;
      gauge.addAccounted(step.accounted - accounted);
      accounted = step.accounted;
      EXPECT_EQ(gauge.uncounted(), step.uncounted);
    }
    socket->setTcpCounters(nullptr);
    EXPECT_EQ(gauge.uncounted(), 0u) << "a socket that cannot tell";
  }
};

TEST_F(DeliveryGaugeTest, ADownloadCountsWhatArrivedBeforeItWasRead) {
  // The greeting came before the start: 1 segment, 100 bytes.
  play(DeliveryGauge::Direction::Download, received(100, 1, 0),
       {
           {"read as it arrives", received(100 + 100 * kSegment, 101, 0), 100 * kSegment, 0},
           {"arrived in order, not yet read", received(100 + 150 * kSegment, 151, 0),
            100 * kSegment, 50 * kSegment},
           // 40 segments came after a lost one: they wait beyond the gap.
           {"held beyond a gap", received(100 + 160 * kSegment, 201, 40), 160 * kSegment,
            40 * kSegment},
           {"more held, some read", received(100 + 165 * kSegment, 231, 70), 162 * kSegment,
            3 * kSegment + 65 * kSegment},
           // The retransmission arrived: all of it is in order now.
           {"the gap filled", received(100 + 231 * kSegment, 232, 70), 200 * kSegment,
            31 * kSegment},
           {"all read", received(100 + 231 * kSegment, 232, 70), 231 * kSegment, 0},
           // Nothing came after a gap since: segments short of full hold nothing.
           {"short segments on a clean path", received(100 + 241 * kSegment, 300, 70),
            241 * kSegment, 0},
           // 100 half-full segments in order, then 5 beyond a new gap: only those 5 wait.
           {"short segments, then a gap", received(100 + 291 * kSegment, 405, 75), 291 * kSegment,
            5 * kSegment},
       });
}

TEST_F(DeliveryGaugeTest, NoMoreIsHeldThanTheReceiveBufferMayHold) {
  play(DeliveryGauge::Direction::Download, received(0, 0, 0, 1 << 20),
       {
           {"a gap", received(kSegment, 1001, 999, 1 << 20), kSegment, 1 << 20},
       });
}

TEST_F(DeliveryGaugeTest, AnUploadCountsWhatTheServerAcknowledged) {
  // The handshake and the greeting were acknowledged before the start.
  play(DeliveryGauge::Direction::Upload, acknowledged(4, 0),
       {
           {"acknowledged as handed over", acknowledged(4 + 50000, 0), 50000, 0},
           {"acknowledged, not handed over yet", acknowledged(4 + 80000, 0), 50000, 30000},
           {"acknowledged beyond a gap", acknowledged(4 + 80000, 10 * kSegment), 80000,
            10 * kSegment},
           // The warm-up is dealt with although it is never counted.
           {"a warm-up left out", acknowledged(4 + 90000, 0), 90000, 0},
           {"handed over ahead of the acknowledgement", acknowledged(4 + 90000, 0), 95000, 0},
       });
}

// What the server holds beyond a gap: its own count of what it read leaves it out.
TEST_F(DeliveryGaugeTest, WhatTheServerHoldsBeyondAGap) {
  auto socket = std::make_shared<ScriptedSocket>();
  TcpCounters now = acknowledged(0, 0);
  socket->setTcpCounters([&now] { return now; });
  DeliveryGauge upload(DeliveryGauge::Direction::Upload);
  DeliveryGauge download(DeliveryGauge::Direction::Download);
  EXPECT_EQ(upload.heldByPeer(), 0u) << "before the start";
  upload.start(socket);
  download.start(socket);
  now = acknowledged(50000, 7 * kSegment);
  EXPECT_EQ(upload.heldByPeer(), static_cast<uint64_t>(7 * kSegment));
  EXPECT_EQ(download.heldByPeer(), 0u);
  now = acknowledged(60000, -1);
  EXPECT_EQ(upload.heldByPeer(), 0u) << "a socket that cannot tell";
}

TEST_F(DeliveryGaugeTest, AClosedSocketHasNothingUncounted) {
  auto socket = std::make_shared<ScriptedSocket>();
  socket->setTcpCounters([] { return acknowledged(1000, 0); });
  DeliveryGauge gauge(DeliveryGauge::Direction::Upload);
  gauge.start(socket);
  socket->setTcpCounters([] { return acknowledged(9000, 0); });
  EXPECT_EQ(gauge.uncounted(), 8000u);
  socket.reset();
  EXPECT_EQ(gauge.uncounted(), 0u);
}

TEST(DeliveryGaugesTest, SumOverEveryConnection) {
  DeliveryGauges gauges;
  EXPECT_EQ(gauges.uncounted(), 0u);
  std::vector<std::shared_ptr<ScriptedSocket>> sockets;
  for (int64_t bytes : {1000, 2000, 3000}) {
    auto socket = std::make_shared<ScriptedSocket>();
    socket->setTcpCounters([] { return acknowledged(0, 0); });
    auto gauge = std::make_shared<DeliveryGauge>(DeliveryGauge::Direction::Upload);
    gauge->start(socket);
    socket->setTcpCounters([bytes] { return acknowledged(bytes, 0); });
    gauges.enrol(gauge);
    sockets.push_back(socket);
  }
  gauges.enrol(nullptr);
  EXPECT_EQ(gauges.uncounted(), 6000u);
  sockets[1]->setTcpCounters([] { return acknowledged(2000, 300); });
  EXPECT_EQ(gauges.heldByPeers(), 300u);
}

}  // namespace
}  // namespace Quarn

namespace Quarn {
namespace {

// Each connection's share of the stage's trace, by the points noted since it
// was enrolled, with when it began its transfer and when its writes grew.
TEST(DeliveryGaugesTest, EachConnectionsShareOfTheTrace) {
  auto socket = std::make_shared<ScriptedSocket>();
  DeliveryGauges gauges;
  auto first = std::make_shared<DeliveryGauge>(DeliveryGauge::Direction::Upload);
  auto second = std::make_shared<DeliveryGauge>(DeliveryGauge::Direction::Upload);
  gauges.enrol(first);
  first->start(socket, 1000);
  first->addAccounted(500);
  gauges.notePoint();
  first->addAccounted(500);
  gauges.notePoint();
  gauges.enrol(second);  // opened by scaling, two points into the stage
  second->start(socket, 2500000);
  second->noteWritesGrew(4500000);
  second->addAccounted(300);
  first->addAccounted(100);
  gauges.notePoint();

  const std::vector<ConnectionRamp> ramps = gauges.ramps(2000);
  ASSERT_EQ(ramps.size(), 2u);
  EXPECT_EQ(ramps[0].started, -1000);  // before the clock
  EXPECT_EQ(ramps[0].writesGrew, -1);
  EXPECT_EQ(ramps[0].carried, (std::vector<uint64_t>{500, 1000, 1100}));
  EXPECT_EQ(ramps[1].started, 2498000);
  EXPECT_EQ(ramps[1].writesGrew, 4498000);
  EXPECT_EQ(ramps[1].carried, (std::vector<uint64_t>{0, 0, 300}));
}

}  // namespace
}  // namespace Quarn
