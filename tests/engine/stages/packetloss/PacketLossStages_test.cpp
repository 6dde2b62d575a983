/*
 * Drives a packet loss measurement over scripted sockets in two phases. Beside one transfer, the
 * send stage opens a control connection and sends numbered datagrams; beside the next, the report
 * stage asks over that same connection how many arrived. The suite operation picks the phase
 * whenever a transfer starts, and carries the connection and the sent count from one phase to the
 * other. The first tests run each stage by itself, the last ones go through the operation, whose
 * threads stay queued until the test runs them. Pauses are recorded by the harness and also serve
 * to end a transfer at a chosen point.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engine/stages/packetloss/PacketLossGetReportStage.h"
#include "engine/stages/packetloss/PacketLossSendStage.h"
#include "engine/stages/packetloss/PacketLossSuiteOperation.h"
#include "support/engine/MeasurementHarness.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/ScriptedSocket.h"

namespace Quarn {
namespace {

using Testing::MeasurementHarness;
using Testing::ScopedCaptureLogger;
using Testing::ScriptedSocket;

constexpr const char* kHello = "HELLO 2.11 (2.11.3) build\n";
// The HI greeting and the LOSS datagrams both carry this identifier, so the fixture also puts it
// into the suite configuration.
constexpr const char* kTestId = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

// The report is compared for accepted replies only; the error text is compared for both kinds and
// is empty on success.
struct ReplyCase {
  const char* reply;
  bool ok;
  PacketLossReport report;
  const char* error;
};

TEST(PacketLossReplyTest, OneOrThreeSignedValues) {
  const char* kCount = "Invalid PLOSS response, missing or extra values.";
  const char* kValue = "Invalid PLOSS response, invalid value.";
  // Values the server leaves out stay -1, and an explicit -1 is accepted too. The number of values
  // is judged separately from their content: two values or a doubled space give the count message,
  // while "five" or a lone minus sign give the value message. 2147483647 is the largest count
  // taken; one more is an invalid value.
  const std::vector<ReplyCase> cases = {
      {"PLOSS 5\n", true, {5, -1, -1}, ""},
      {"PLOSS 5 1 7\n", true, {5, 1, 7}, ""},
      {"PLOSS 5 1 7 \r\n", true, {5, 1, 7}, ""},
      {"PLOSS 0", true, {0, -1, -1}, ""},
      {"PLOSS 3 0 -1", true, {3, 0, -1}, ""},
      // A long run counts past 32767; the calculator takes 32-bit counts.
      {"PLOSS 40000 2 39999", true, {40000, 2, 39999}, ""},
      {"PLOSS 2147483647", true, {2147483647, -1, -1}, ""},
      {"PLOSS 2147483648", false, {}, kValue},
      {"PLOSS 5 1\n", false, {}, kCount},
      {"PLOSS 1 2 3 4 5\n", false, {}, kCount},
      {"PLOSS  5\n", false, {}, kCount},
      {"PLOSS \n", false, {}, kCount},
      {"PLOSS five\n", false, {}, kValue},
      {"PLOSS 5 1 x7\n", false, {}, kValue},
      {"PLOSS -\n", false, {}, kValue},
      {"ERROR\n", false, {}, "Unexpected PLOSS response."},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.reply);
    PacketLossReport report;
    std::string error;
    EXPECT_EQ(parsePacketLossReply(c.reply, report, error), c.ok);
    EXPECT_EQ(error, c.error);
    if (!c.ok) continue;
    EXPECT_EQ(report.received, c.report.received);
    EXPECT_EQ(report.dupes, c.report.dupes);
    EXPECT_EQ(report.maxId, c.report.maxId);
  }
}

// The identifier the send stage draws when the suite clock reads `now`.
int32_t expectedId(uint64_t now) {
  // This has to mirror the stage's own draw: the same generator, the low 32 bits of the clock as
  // seed, and the range from 0 to the largest int32_t. The result is computed rather than written
  // down because the standard leaves the distribution's algorithm to the library. If the stage
  // draws differently, the datagrams scripted with this identifier no longer match.
  std::mt19937 generator(static_cast<uint32_t>(now));
  return std::uniform_int_distribution<int32_t>(0, std::numeric_limits<int32_t>::max())(generator);
}

// Builds the exact text of one datagram. With identifier 12, sequence 0 and time "1000000" it is
// "LOSS 12 0 ", the test identifier, a space, the time and a newline. Without a time the space
// before it is dropped too.
std::string datagram(int32_t id, int sequence, const std::string& time = std::string()) {
  char text[256];
  std::snprintf(text, sizeof text, "LOSS %d %d %s%s%s\n", id, sequence, kTestId,
                time.empty() ? "" : " ", time.c_str());
  return text;
}

class PacketLossTest : public ::testing::Test {
 protected:
  PacketLossTest() {
    harness_.host->config().setTestUuid(kTestId);
    // Up to 100 datagrams with 20000 microseconds between them. The limit is far above what the
    // tests send, so a test that keeps this configuration ends its send phase by completing the
    // transfer; the others set a smaller count before they build anything.
    lossConfig_ = Config::PacketLoss(100, 20000);
  }

  void setUdpLatency(uint32_t burst, uint64_t delay) {
    Config::LoadedLatency settings;
    settings.enableUdp = true;
    // With minimum and maximum equal, burst size and delay have one possible value each, and the
    // scripts can name every datagram.
    settings.minBurstCount = settings.maxBurstCount = burst;
    settings.minDelayMicros = settings.maxDelayMicros = delay;
    harness_.host->config().setLoadedLatency(settings);
  }

  std::shared_ptr<PacketLossSuiteOperation> makeOperation() {
    return std::make_shared<PacketLossSuiteOperation>(
        harness_.host, lossConfig_, harness_.resolver(lossConfig_), harness_.pause());
  }

  // Constructing the stage already opens its UDP socket, so the test has to add that socket first.
  // The control connection is opened by run() and may be added later.
  std::shared_ptr<PacketLossSendStage> makeSendStage(
      const std::shared_ptr<PacketLossSuiteOperation>& parent,
      const std::shared_ptr<ThroughputCalculator>& calculator) {
    return std::make_shared<PacketLossSendStage>(harness_.host, lossConfig_, parent,
                                                 harness_.resolver(lossConfig_), calculator,
                                                 harness_.pause());
  }

  // The control connection is handed in ready for use, so its script starts with PLOSS and has no
  // greeting.
  std::shared_ptr<PacketLossGetReportStage> makeReportStage(
      const std::shared_ptr<PacketLossSuiteOperation>& parent,
      const std::shared_ptr<ScriptedSocket>& control,
      const std::shared_ptr<ThroughputCalculator>& calculator) {
    return std::make_shared<PacketLossGetReportStage>(harness_.host, lossConfig_, parent,
                                                      harness_.resolver(lossConfig_), control,
                                                      calculator, harness_.pause());
  }

  std::shared_ptr<ThroughputCalculator> transferCalculator() {
    return harness_.calculator(Config::Stage(StageType::Download));
  }

  // The control connection as the send stage opens it: greeting and INITPLOSS.
  std::shared_ptr<ScriptedSocket> addControl(const std::string& initReply = "OK\n") {
    auto control = harness_.addTcpSocket();
    control->expectWrite(std::string("HI ") + kTestId + "\n").reply(kHello);
    control->expectWrite("INITPLOSS\n").reply(initReply);
    // Returned so that a test can append what follows on the same connection, such as ME or PLOSS.
    return control;
  }

  // The transfer beside the stage completes with the n-th pause.
  void completeAfterPauses(size_t n, std::shared_ptr<ThroughputCalculator> calculator) {
    // The hook shares ownership of the calculator, which therefore outlives the stage under test.
    // The comparison is for equality, so the calculator is marked complete once.
    harness_.onPause([n, calculator](size_t count) {
      if (count == n) calculator->markComplete();
    });
  }

  MeasurementHarness harness_;
  Config::PacketLoss lossConfig_;
};

TEST_F(PacketLossTest, SendStageSendsOneNumberedDatagramPerPause) {
  auto operation = makeOperation();
  auto calculator = transferCalculator();
  addControl();
  auto udp = harness_.addUdpSocket();
  const int32_t id = expectedId(1000000);
  udp->expectWrite(datagram(id, 0)).expectWrite(datagram(id, 1)).expectWrite(datagram(id, 2));
  completeAfterPauses(3, calculator);

  auto stage = makeSendStage(operation, calculator);
  stage->run();
  // Every datagram is followed by a pause, and completion is noticed after it: the third pause
  // ends the transfer, and no fourth datagram is sent.
  EXPECT_EQ(harness_.pauses(), (std::vector<uint64_t>{20000, 20000, 20000}));
  EXPECT_EQ(calculator->getReading().packetsSent, 3);
  const auto calls = harness_.socketFactory->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].udp);  // opened by the constructor, with a 1 s time-out
  EXPECT_EQ(calls[0].timeoutSeconds, 1);
  EXPECT_FALSE(calls[1].udp);
}

TEST_F(PacketLossTest, SendStageStopsAtThePingCount) {
  lossConfig_ = Config::PacketLoss(3, 20000);
  auto operation = makeOperation();
  auto calculator = transferCalculator();
  addControl();
  auto udp = harness_.addUdpSocket();
  const int32_t id = expectedId(1000000);
  udp->expectWrite(datagram(id, 0)).expectWrite(datagram(id, 1)).expectWrite(datagram(id, 2));

  makeSendStage(operation, calculator)->run();  // never completes on its own account
  // The last datagram is followed by a pause as well, hence three and not two.
  EXPECT_EQ(harness_.pauses().size(), 3u);
  EXPECT_EQ(calculator->getReading().packetsSent, 3);
}

TEST_F(PacketLossTest, DatagramThatDidNotGoWholeKeepsItsNumber) {
  lossConfig_ = Config::PacketLoss(2, 20000);
  auto operation = makeOperation();
  auto calculator = transferCalculator();
  addControl();
  auto udp = harness_.addUdpSocket();
  const int32_t id = expectedId(1000000);
  // A partial write of 5 bytes and a failed write both leave the sequence at 0, so the third
  // attempt sends number 0 again. That keeps the numbers free of gaps which would look like loss.
  udp->expectPartialWrite(datagram(id, 0), 5)
      .failWrite(Error(kErrorSystem, 111, "Connection refused"))
      .expectWrite(datagram(id, 0))
      .expectWrite(datagram(id, 1));

  makeSendStage(operation, calculator)->run();
  EXPECT_EQ(calculator->getReading().packetsSent, 2);
  // Each of the four attempts is followed by a pause, the unsuccessful ones included, while only
  // the two whole datagrams count as sent.
  EXPECT_EQ(harness_.pauses().size(), 4u);
}

TEST_F(PacketLossTest, ServerThatAsksForAnIdentifierGetsMe) {
  lossConfig_ = Config::PacketLoss(1, 20000);
  auto operation = makeOperation();
  auto calculator = transferCalculator();
  auto control = addControl("ERROR\n");
  const int32_t id = expectedId(1000000);
  // ME carries the identifier twice, and it is the same one the datagrams bear, so it has to be
  // drawn before the control connection is set up.
  control->expectWrite("ME " + std::to_string(id) + " " + std::to_string(id) + "\n").reply("OK\n");
  harness_.addUdpSocket()->expectWrite(datagram(id, 0));

  makeSendStage(operation, calculator)->run();
  // A reply other than "ERROR" sends no ME: the script of the other tests holds none.
  EXPECT_EQ(calculator->getReading().packetsSent, 1);
}

TEST_F(PacketLossTest, WithUdpLatencyDatagramsCarryTheTimeInBursts) {
  setUdpLatency(2, 30000);
  auto operation = makeOperation();
  auto calculator = transferCalculator();
  addControl();
  auto udp = harness_.addUdpSocket();
  const int32_t id = expectedId(1000000);
  // Both datagrams of a burst carry the same time. The pause of 30000 then moves the suite clock
  // from 1000000 to 1030000, which the second burst shows.
  udp->expectWrite(datagram(id, 0, "1000000"))
      .expectWrite(datagram(id, 1, "1000000"))
      .expectWrite(datagram(id, 2, "1030000"))
      .expectWrite(datagram(id, 3, "1030000"));
  completeAfterPauses(2, calculator);

  makeSendStage(operation, calculator)->run();
  // The delay from the latency settings takes the place of the packet loss configuration's 20000,
  // and there is one pause per burst, not per datagram.
  EXPECT_EQ(harness_.pauses(), (std::vector<uint64_t>{30000, 30000}));
  EXPECT_EQ(calculator->getReading().packetsSent, 4);
}

TEST_F(PacketLossTest, SendStageWithoutItsOperationSendsNothing) {
  ScopedCaptureLogger log;
  auto calculator = transferCalculator();
  addControl();
  harness_.addUdpSocket();
  auto operation = makeOperation();
  auto stage = makeSendStage(operation, calculator);
  // The stage does not keep its operation alive, so releasing the test's pointer is enough to
  // leave it without a parent.
  operation.reset();
  stage->run();
  EXPECT_TRUE(log->contains("No parent operation"));
  // -1 means that no count was ever reported, which differs from a report of 0 datagrams.
  EXPECT_EQ(calculator->getReading().packetsSent, -1);
}

TEST_F(PacketLossTest, SendStageWithoutUdpSocketLogsAndOpensNoControlConnection) {
  ScopedCaptureLogger log;
  harness_.addUdpSocket()->setOpenResult(
      StatusResult::failure(Error(kErrorSystem, 99, "Cannot assign requested address")));
  auto operation = makeOperation();
  auto stage = makeSendStage(operation, transferCalculator());
  EXPECT_FALSE(stage->getUdpSocket());
  EXPECT_TRUE(log->contains("Packet loss: [0] Cannot create udp socket: "));
  stage->run();
  // The one call is the failed UDP open from the constructor; run() gives up before it asks for a
  // control connection.
  EXPECT_EQ(harness_.socketFactory->calls().size(), 1u);
  // Packet loss is measured beside a transfer, so this trouble is logged and not passed to the
  // listener as a failure.
  EXPECT_TRUE(harness_.listener->failures().empty());
}

TEST_F(PacketLossTest, ReportStagePollsUntilTheServerCountedEverything) {
  ScopedCaptureLogger log;
  auto operation = makeOperation();
  auto calculator = transferCalculator();
  // The first value is the sent count, the target the polling compares with; -1 leaves the other
  // counts unknown.
  calculator->updatePacketCounts(10, -1, -1, -1);
  auto control = std::make_shared<ScriptedSocket>();
  control->expectWrite("PLOSS\n").reply("PLOSS 4 0 5\n");
  control->expectWrite("PLOSS\n").reply("PLOSS 4 0 5\n");  // unchanged: not logged again
  control->expectWrite("PLOSS\n").reply("PLOSS 10 0 9\n");

  makeReportStage(operation, control, calculator)->run();
  // One pause of half a second goes with each query. After 4 of 10 the stage asks again, and at 10
  // of 10 it stops although the transfer is still running.
  EXPECT_EQ(harness_.pauses(), (std::vector<uint64_t>{500000, 500000, 500000}));
  const Reading reading = calculator->getReading();
  EXPECT_EQ(reading.packetsSent, 10);
  EXPECT_EQ(reading.packetsReceived, 10);
  EXPECT_TRUE(log->contains("Packet loss sent=10, received=4, dupes=0, maxId=5"));
  EXPECT_TRUE(log->contains("Packet loss sent=10, received=10, dupes=0, maxId=9"));
}

TEST_F(PacketLossTest, FailedQueriesAreLoggedAndPollingGoesOn) {
  // `script` prepares just the one faulty query; the good reply after it is the same for every
  // case.
  struct Case {
    const char* name;
    std::function<void(ScriptedSocket&)> script;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"write", [](ScriptedSocket& s) { s.failWrite(Error(kErrorSystem, 32, "Broken pipe")); },
       "Failed to write PLOSS query"},
      {"read",
       [](ScriptedSocket& s) {
         s.expectWrite("PLOSS\n").failRead(Error(kErrorSystem, 104, "Connection reset"));
       },
       "Failed to read PLOSS response: "},
      {"unexpected", [](ScriptedSocket& s) { s.expectWrite("PLOSS\n").reply("ERROR\n"); },
       "Unexpected PLOSS response."},
      {"values", [](ScriptedSocket& s) { s.expectWrite("PLOSS\n").reply("PLOSS 1 2\n"); },
       "Invalid PLOSS response, missing or extra values."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps a message logged by an earlier case from satisfying this
    // one.
    ScopedCaptureLogger log;
    auto operation = makeOperation();
    auto calculator = transferCalculator();
    calculator->updatePacketCounts(3, -1, -1, -1);
    auto control = std::make_shared<ScriptedSocket>();
    c.script(*control);
    control->expectWrite("PLOSS\n").reply("PLOSS 3\n");
    auto stage = makeReportStage(operation, control, calculator);
    // This direct call uses up the faulty exchange and returns a report without a count. The run()
    // below then meets the good reply on the same connection, and 3 of 3 ends its polling.
    EXPECT_EQ(stage->queryPacketLossReport().received, -1);
    EXPECT_TRUE(log->contains(std::string("Packet loss: [0] ") + c.message));
    stage->run();
    EXPECT_EQ(calculator->getReading().packetsReceived, 3);
    EXPECT_TRUE(harness_.listener->failures().empty());
  }
}

TEST_F(PacketLossTest, ReceivedCountOfZeroIsTakenAndTheTransferEndsThePolling) {
  auto operation = makeOperation();
  auto calculator = transferCalculator();
  calculator->updatePacketCounts(3, -1, -1, -1);
  auto control = std::make_shared<ScriptedSocket>();
  // Zero is a real count and has to replace the initial -1. Since 0 is still below the 3 sent,
  // only the end of the transfer can stop the polling here.
  control->expectWrite("PLOSS\n").reply("PLOSS 0\n");
  completeAfterPauses(1, calculator);

  makeReportStage(operation, control, calculator)->run();
  EXPECT_EQ(calculator->getReading().packetsReceived, 0);
  EXPECT_EQ(harness_.pauses().size(), 1u);
}

TEST_F(PacketLossTest, ReportStageStopsTheUdpReceiverAndFilesItsMeasurements) {
  auto operation = makeOperation();
  // The receiver watches a calculator of its own that never completes. If shouldStop() is true at
  // the end, the report stage must have stopped the receiver.
  auto sendCalculator = transferCalculator();
  auto calculator = transferCalculator();
  calculator->updatePacketCounts(1, -1, -1, -1);
  auto udp = std::make_shared<ScriptedSocket>();
  auto receiver = std::make_shared<UDPLatencyReceiver>(harness_.host, udp, sendCalculator, nullptr);
  const std::string echo = "RECV 0 1000000 [1 0 0]";
  // Sent at 1000000 and received at 1004000 gives the latency of 4.0 ms that is expected in the
  // handover below.
  receiver->handleDatagram(echo.data(), echo.size(), 1004000);
  auto control = std::make_shared<ScriptedSocket>();
  control->expectWrite("PLOSS\n").reply("PLOSS 1 0 0\n");

  auto stage = makeReportStage(operation, control, calculator);
  stage->setUdpReceiver(receiver);
  stage->run();
  EXPECT_TRUE(receiver->shouldStop());
  EXPECT_EQ(udp->closeCount(), 1);
  auto filed = harness_.host->handovers(EngineStats::LoadedLatency::kUdpParallel);
  ASSERT_EQ(filed.size(), 1u);
  ASSERT_EQ(filed[0].size(), 1u);
  EXPECT_DOUBLE_EQ(filed[0][0].latency, 4.0);
}

TEST_F(PacketLossTest, ReportStageWithoutItsOperationReturnsAtOnce) {
  auto operation = makeOperation();
  auto calculator = transferCalculator();
  // With 3 sent and none received there would be something to poll for, so the missing operation
  // is the reason for the early return.
  calculator->updatePacketCounts(3, -1, -1, -1);
  auto stage = makeReportStage(operation, std::make_shared<ScriptedSocket>(), calculator);
  operation.reset();
  stage->run();  // a PLOSS query would fail the unscripted socket
  EXPECT_TRUE(harness_.pauses().empty());
}

TEST_F(PacketLossTest, OperationSendsBesideTheFirstTransferAndReportsBesideTheNext) {
  auto operation = makeOperation();
  auto download = transferCalculator();
  auto upload = transferCalculator();
  auto control = addControl();
  auto udp = harness_.addUdpSocket();
  const int32_t id = expectedId(1000000);
  udp->expectWrite(datagram(id, 0)).expectWrite(datagram(id, 1));
  control->expectWrite("PLOSS\n").reply("PLOSS 1 0 1\n");
  control->expectWrite("PLOSS\n").reply("PLOSS 2 0 1\n");
  // The send phase ends at the second pause, after datagrams 0 and 1, well short of the configured
  // 100.
  completeAfterPauses(2, download);

  // Latency is not a transfer, so its start must not begin a phase.
  operation->onStageStarted(Config::Stage(StageType::Latency), transferCalculator());
  EXPECT_EQ(harness_.threads->pendingCount(), 0u);
  operation->onStageStarted(Config::Stage(StageType::Download), download);
  ASSERT_EQ(harness_.threads->pendingCount(), 1u);  // no UDP receiver without enableUdp
  EXPECT_FALSE(operation->getUdpReceiver());
  harness_.threads->runNext();  // the send phase hands the control connection over
  EXPECT_EQ(download->getReading().packetsSent, 2);
  EXPECT_EQ(harness_.threads->pendingCount(), 0u);

  operation->onStageStarted(Config::Stage(StageType::Upload), upload);
  EXPECT_EQ(upload->getReading().packetsSent, 2);  // carried over from the send phase
  ASSERT_EQ(harness_.threads->pendingCount(), 1u);
  // The first reply counts 1 of 2, so the stage asks again; the second counts both and ends the
  // phase.
  harness_.threads->runNext();
  const Reading reading = upload->getReading();
  EXPECT_EQ(reading.packetsReceived, 2);
  EXPECT_EQ(reading.packetsMaxId, 1);

  // The control connection went to that report phase: the next transfer starts a new send phase.
  operation->onStageStarted(Config::Stage(StageType::Download), transferCalculator());
  EXPECT_EQ(harness_.threads->pendingCount(), 1u);
  harness_.addTcpSocket()->failWrite(Error(kErrorSystem, 32, "Broken pipe"));
  harness_.threads->runAll();
}

TEST_F(PacketLossTest, TransferThatStartsBeforeTheHandOverStartsAnotherSendPhase) {
  auto operation = makeOperation();
  // Two sockets, because each start constructs a send stage and each construction opens a UDP
  // socket.
  harness_.addUdpSocket();
  harness_.addUdpSocket();
  operation->onStageStarted(Config::Stage(StageType::Download), transferCalculator());
  operation->onStageStarted(Config::Stage(StageType::Upload), transferCalculator());
  // The first send stage has not run yet, so the operation holds no control connection to report
  // on. The upload therefore gets a send phase instead of a report phase.
  EXPECT_EQ(harness_.threads->pendingCount(), 2u);
  operation.reset();  // both send stages find no operation once they run
  // The control connections can be scripted this late because they are opened only when the queued
  // stages run.
  auto first = harness_.addTcpSocket();
  first->expectWrite(std::string("HI ") + kTestId + "\n").reply(kHello);
  first->expectWrite("INITPLOSS\n").reply("OK\n");
  auto second = harness_.addTcpSocket();
  second->expectWrite(std::string("HI ") + kTestId + "\n").reply(kHello);
  second->expectWrite("INITPLOSS\n").reply("OK\n");
  EXPECT_EQ(harness_.threads->runAll(), 2);
}

TEST_F(PacketLossTest, UdpLatencyReceiverRunsOnTheSendPhaseSocket) {
  setUdpLatency(1, 30000);
  auto operation = makeOperation();
  auto download = transferCalculator();
  auto udp = harness_.addUdpSocket();
  operation->onStageStarted(Config::Stage(StageType::Download), download);
  ASSERT_EQ(harness_.threads->pendingCount(), 2u);  // send stage and receiver
  auto receiver = operation->getUdpReceiver();
  ASSERT_TRUE(receiver);
  receiver->stop();  // closes the send phase's UDP socket
  // The close is seen on the socket added for the send stage, which shows that the receiver reads
  // from that socket and opens none of its own. Echoes come back to the port the datagrams left
  // from.
  EXPECT_EQ(udp->closeCount(), 1);
  // The first write on a control connection is the greeting. Its failure ends the send stage
  // before any datagram, so the UDP socket needs no script.
  harness_.addTcpSocket()->failWrite(Error(kErrorSystem, 32, "Broken pipe"));
  harness_.threads->runAll();
}

TEST_F(PacketLossTest, NoUdpLatencyReceiverWithoutAUdpSocket) {
  ScopedCaptureLogger log;
  setUdpLatency(1, 30000);
  auto operation = makeOperation();
  harness_.addUdpSocket()->setOpenResult(
      StatusResult::failure(Error(kErrorSystem, 99, "Cannot assign requested address")));
  operation->onStageStarted(Config::Stage(StageType::Upload), transferCalculator());
  EXPECT_FALSE(operation->getUdpReceiver());
  // Only the receiver depends on the socket at this point; the send stage is queued all the same.
  EXPECT_EQ(harness_.threads->pendingCount(), 1u);
  harness_.threads->runAll();  // the send stage returns at once
}

}  // namespace
}  // namespace Quarn
