/*
 * Checks how echoes such as "RECV 7 1000 [5 5 1]" are parsed and how the receiver turns them into
 * latency measurements and packet counts. Some tests hand a datagram straight to the receiver with
 * a chosen arrival time; others let run() read a scripted socket until a read fails. Results come
 * out in three places: the receiver's own list, the optional listener and the shared calculator.
 * The calculator also works the other way, since its completion or disappearance tells the
 * receiver to stop.
 */
#include "engine/stages/UDPLatencyReceiver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/engine/MeasurementHarness.h"
#include "support/platform/Deadline.h"
#include "support/platform/ScriptedSocket.h"

namespace Quarn {
namespace {

using EngineStats::LoadedLatency::Measurement;
using Testing::MeasurementHarness;
using Testing::ScriptedSocket;

// For a rejected text only the return value is compared, so its echo is left empty.
struct EchoCase {
  const char* text;
  bool valid;
  UdpEcho echo;
};

TEST(UdpEchoTest, ParsesTheFiveNumbersOrNothing) {
  const std::vector<EchoCase> cases = {
      {"RECV 7 1000 [5 5 1]", true, {7, 1000, 5, 5, 1}},
      {"RECV 7 1000 [5 5 1]\n", true, {7, 1000, 5, 5, 1}},
      {"RECV  7\t1000 [ 5  5 1 ]", true, {7, 1000, 5, 5, 1}},
      {"RECV 0 -5 [0 -1 0]", true, {0, -5, 0, -1, 0}},
      {"RECV 3 9223372036854775807 [1 2 3]", true, {3, INT64_MAX, 1, 2, 3}},
      // Counts of a long run are kept whole, not cut to 16 bits.
      {"RECV 70000 1 [40000 69999 0]", true, {70000, 1, 40000, 69999, 0}},
      {"RECV 7 1000", false, {}},
      {"RECV 7 1000 [5 5]", false, {}},
      {"RECV 7 1000 5 5 1", false, {}},
      {"RECV 2147483648 1000 [5 5 1]", false, {}},
      {"RECV 7 1000 [2147483648 5 1]", false, {}},
      {"RECV x 1000 [5 5 1]", false, {}},
      {"PONG 7 1000 [5 5 1]", false, {}},
      {" RECV 7 1000 [5 5 1]", false, {}},
      {"", false, {}},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.text);
    // No case expects -9, so a field the parser forgot to fill shows up as a mismatch.
    UdpEcho echo{-9, -9, -9, -9, -9};
    EXPECT_EQ(parseUdpEcho(c.text, echo), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(echo.id, c.echo.id);
    EXPECT_EQ(echo.sendTime, c.echo.sendTime);
    EXPECT_EQ(echo.received, c.echo.received);
    EXPECT_EQ(echo.maxId, c.echo.maxId);
    EXPECT_EQ(echo.dupes, c.echo.dupes);
  }
}

class UDPLatencyReceiverTest : public ::testing::Test {
 protected:
  UDPLatencyReceiverTest()
      : socket_(std::make_shared<ScriptedSocket>()), calculator_(harness_.calculator(config_)) {}

  std::shared_ptr<UDPLatencyReceiver> makeReceiver(bool withListener = false) {
    // Without a listener the receiver gets a null pointer and must still record measurements and
    // counts.
    return std::make_shared<UDPLatencyReceiver>(harness_.host, socket_, calculator_,
                                                withListener ? harness_.listener : nullptr);
  }

  // Bypasses the socket; `now` is the arrival time in microseconds on the suite clock, so
  // latencies are exact.
  static void handle(UDPLatencyReceiver& receiver, const std::string& text, int64_t now) {
    receiver.handleDatagram(text.data(), text.size(), now);
  }

  // The order of these members matters: calculator_ is initialised from harness_ and config_,
  // which therefore have to be declared before it.
  MeasurementHarness harness_;
  Config::Stage config_{StageType::Download};
  std::shared_ptr<ScriptedSocket> socket_;
  std::shared_ptr<ThroughputCalculator> calculator_;
};

TEST_F(UDPLatencyReceiverTest, EchoBecomesAMeasurementAndPacketCounts) {
  const uint64_t wallStart = harness_.clock->wallClockMicros();
  auto receiver = makeReceiver(true);  // made at 1 s on the suite clock
  handle(*receiver, "RECV 7 1250000 [5 5 1]\n", 1262500);

  ASSERT_TRUE(receiver->hasMeasurements());
  const std::deque<Measurement> measurements = receiver->getMeasurements();
  ASSERT_EQ(measurements.size(), 1u);
  EXPECT_EQ(measurements[0].id, 7u);
  // The echo was sent at 1250000, which is 250000 microseconds after the receiver was made at
  // 1000000. The wall clock start in milliseconds plus 250 is thus the send time; the latency is
  // (1262500 - 1250000) / 1000 = 12.5 ms.
  EXPECT_EQ(measurements[0].sendTime, wallStart / 1000 + 250);
  EXPECT_DOUBLE_EQ(measurements[0].latency, 12.5);
  EXPECT_DOUBLE_EQ(measurements[0].sendDelay, 0.0);
  auto reported = harness_.listener->loadedLatency();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].first, EngineStats::LoadedLatency::kUdpStandalone);

  // Received 5 with 1 duplicate, highest id 5: the reading shows the net count.
  const Reading reading = calculator_->getReading();
  EXPECT_EQ(reading.packetsDuplicated, 1);
  EXPECT_EQ(reading.packetsMaxId, 5);
  EXPECT_EQ(reading.packetsSent, 6);
  EXPECT_EQ(reading.packetsReceived, 4);
}

TEST_F(UDPLatencyReceiverTest, CountsBeyondSixteenBitsStayWhole) {
  auto receiver = makeReceiver();
  // In 16 bits 40000 would turn into -25536 if signed, and 69999 would wrap to 4463 if unsigned.
  handle(*receiver, "RECV 69999 1000000 [40000 69999 0]", 1000000);
  const Reading reading = calculator_->getReading();
  EXPECT_EQ(reading.packetsReceived, 40000);
  EXPECT_EQ(reading.packetsMaxId, 69999);
}

// A send time is ours, echoed back: one we cannot have sent is no measurement,
// and must not reach the arithmetic (the lowest value overflowed it).
TEST_F(UDPLatencyReceiverTest, EchoWithAnImpossibleSendTimeIsIgnored) {
  auto receiver = makeReceiver(true);
  // The four send times are the lowest 64-bit value, one below zero, the highest value, and one
  // microsecond after the arrival at 1262500.
  for (const char* echo : {"RECV 1 -9223372036854775808 [1 1 0]", "RECV 1 -1 [1 1 0]",
                           "RECV 1 9223372036854775807 [1 1 0]", "RECV 1 1262501 [1 1 0]"}) {
    handle(*receiver, echo, 1262500);
    EXPECT_FALSE(receiver->hasMeasurements()) << echo;
  }
  EXPECT_TRUE(harness_.listener->loadedLatency().empty());
  // A count nobody has reported reads -1, so the rejected echoes left the packet counts alone as
  // well as the measurements.
  EXPECT_EQ(calculator_->getReading().packetsReceived, -1);
  // The limit itself is accepted: an echo sent and received in the same microsecond has a latency
  // of 0.
  handle(*receiver, "RECV 1 1262500 [1 1 0]", 1262500);
  EXPECT_TRUE(receiver->hasMeasurements());
}

TEST_F(UDPLatencyReceiverTest, EchoWithoutCountersIsIgnored) {
  auto receiver = makeReceiver(true);
  handle(*receiver, "RECV 7 1250000\n", 1262500);
  EXPECT_FALSE(receiver->hasMeasurements());
  EXPECT_TRUE(harness_.listener->loadedLatency().empty());
  EXPECT_EQ(calculator_->getReading().packetsReceived, -1);
}

TEST_F(UDPLatencyReceiverTest, RunReadsUntilTheSocketFailsThenClosesIt) {
  // The unreadable datagram in the middle is skipped. Only the failed read ends the run, so the
  // script has to finish with one.
  socket_->reply("RECV 0 1000000 [1 0 0]\n")
      .reply("not an echo")
      .reply("RECV 1 1000000 [2 1 0]\n")
      .failRead(Error(kErrorSystem, 111, "Connection refused"));
  auto receiver = makeReceiver();
  receiver->run();
  EXPECT_EQ(receiver->getMeasurements().size(), 2u);
  EXPECT_TRUE(receiver->shouldStop());
  EXPECT_EQ(socket_->closeCount(), 1);
  // Each echo carries the server's running total, so the last one replaces the first: 2, not 1 +
  // 2.
  EXPECT_EQ(calculator_->getReading().packetsReceived, 2);
}

TEST_F(UDPLatencyReceiverTest, QuietSocketIsNoReasonToStop) {
  // A read that waited out the time-out returns no bytes.
  socket_->reply("").reply("RECV 0 1000000 [1 0 0]\n").failRead(Error(kErrorNotOpen, "closed"));
  auto receiver = makeReceiver();
  receiver->run();
  EXPECT_EQ(receiver->getMeasurements().size(), 1u);
}

TEST_F(UDPLatencyReceiverTest, StopsWhenTheCalculatorCompletesOrIsGone) {
  auto receiver = makeReceiver();
  EXPECT_FALSE(receiver->shouldStop());
  calculator_->markComplete();
  EXPECT_TRUE(receiver->shouldStop());
  receiver->run();  // reads nothing

  // The first calculator is already complete, so the second half needs a fresh one to show that
  // losing it is a reason of its own. Dropping the test's pointer suffices because the receiver
  // does not keep the calculator alive.
  calculator_ = harness_.calculator(config_);
  auto other = makeReceiver();
  calculator_.reset();
  EXPECT_TRUE(other->shouldStop());
}

TEST_F(UDPLatencyReceiverTest, RunEndsAtOnceWhenTheSuiteIsGone) {
  auto receiver = makeReceiver();
  // Both of the harness's pointers are released, as the receiver must find its host gone when it
  // runs.
  harness_.host.reset();
  harness_.stageHost.reset();
  receiver->run();  // an unexpected read would fail the test
  EXPECT_FALSE(receiver->hasMeasurements());
}

TEST_F(UDPLatencyReceiverTest, StopFromAnotherThreadWakesABlockedRead) {
  socket_->blockUntilClosed();
  auto receiver = makeReceiver();
  std::thread reader([&] { receiver->run(); });
  // Waiting here makes sure that stop() meets a read in progress rather than a receiver that has
  // not begun to read.
  ASSERT_TRUE(socket_->waitUntilBlocked());
  receiver->stop();
  // The bounded join turns a read that never wakes into a test failure instead of a hang.
  Testing::joinWithin(reader, "the receiver's run");
  EXPECT_TRUE(receiver->shouldStop());
}

}  // namespace
}  // namespace Quarn
