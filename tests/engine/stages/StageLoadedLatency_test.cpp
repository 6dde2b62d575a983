/*
 * Drives the loaded latency stage, which sends PING probes beside a running transfer and leaves
 * the replies to a receiver on another thread. A calculator stands for the transfer, and a pause
 * hook marks it complete, so the number of pauses sets the number of rounds. In most tests the
 * receiver runs when runAll() is called, after run() has returned, so the replies are read late
 * and at a known clock value. Replies are paired with probes by their order, not by the number
 * they carry.
 */
#include "engine/stages/StageLoadedLatency.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/engine/MeasurementHarness.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/Deadline.h"
#include "support/platform/ScriptedSocket.h"

namespace Quarn {
namespace {

using EngineStats::LoadedLatency::Measurement;
using Testing::MeasurementHarness;
using Testing::ScopedCaptureLogger;
using Testing::ScriptedSocket;

constexpr const char* kHello = "HELLO 2.11 (2.11.3) build\n";
constexpr uint64_t kSendMicros = 200;  // each PING write takes this long on the fake clock

class StageLoadedLatencyTest : public ::testing::Test {
 protected:
  StageLoadedLatencyTest() {
    Config::LoadedLatency settings;
    settings.enableTcp = true;
    // Equal minimum and maximum leave the random draws no choice: a round is one probe and a pause
    // of 50000 µs.
    settings.minBurstCount = settings.maxBurstCount = 1;
    settings.minDelayMicros = settings.maxDelayMicros = 50000;
    harness_.host->config().setLoadedLatency(settings);
    config_.type = StageType::LoadedLatency;
  }

  std::shared_ptr<StageLoadedLatency> makeStage(StageType mainType = StageType::Download) {
    calculator_ = harness_.calculator(config_);
    return std::make_shared<StageLoadedLatency>(harness_.host, config_, mainType,
                                                harness_.resolver(config_), calculator_,
                                                harness_.pause());
  }

  // The transfer beside the stage completes with the n-th pause.
  void completeAfterPauses(size_t n) {
    // The hook looks up calculator_ when a pause happens, so it may be set before makeStage()
    // creates the calculator. With a working receiver the stage goes on probing until the
    // calculator is complete, so run() depends on this hook to return.
    harness_.onPause([this, n](size_t count) {
      if (count == n) calculator_->markComplete();
    });
  }

  // Expects `count` probes and records what each carried.
  void expectPings(ScriptedSocket& socket, int count) {
    for (int i = 0; i < count; ++i) {
      // The matcher runs inside the stage's write, so advancing the clock there makes the send
      // itself take 200 µs, which then shows in the time of the next probe.
      socket.expectWriteMatching("PING <time>", [this](const std::string& written) {
        std::lock_guard<std::mutex> guard(mutex_);
        pings_.push_back(written);
        harness_.clock->advance(kSendMicros);
        return written.compare(0, 5, "PING ") == 0;
      });
    }
  }

  std::vector<std::string> pings() {
    std::lock_guard<std::mutex> guard(mutex_);
    return pings_;
  }

  MeasurementHarness harness_;
  Config::Stage config_{StageType::Download};
  std::shared_ptr<ThroughputCalculator> calculator_;
  std::mutex mutex_;
  std::vector<std::string> pings_;  // guarded by mutex_
};

// Each round moves the clock by 200 µs of sending and 50000 µs of pause, so the probes carry
// 1000000, 1050200 and 1100400, and the replies are read at 1150600. The differences are 150600,
// 100400 and 50200 µs, or 150.6, 100.4 and 50.2 ms. Send times are whole wall-clock milliseconds,
// so an offset of 50.2 ms counts as 50.
TEST_F(StageLoadedLatencyTest, ProbesOncePerPauseAndTimesRepliesInOrder) {
  auto socket = harness_.addTcpSocket();
  socket->expectWrite("HI\n").reply(kHello);
  expectPings(*socket, 3);
  // The second reply arrives split over two reads.
  socket->reply("PONG 1000000\nPONG 10").reply("50200\nPONG 1100400\n").peerClose();
  completeAfterPauses(3);
  const uint64_t wallStart = harness_.clock->wallClockMicros();

  auto stage = makeStage();
  stage->run();
  EXPECT_EQ(harness_.pauses(), (std::vector<uint64_t>{50000, 50000, 50000}));
  EXPECT_EQ(harness_.host->draws(), 6);  // burst and pause from the suite's generator
  EXPECT_EQ(pings(),
            (std::vector<std::string>{"PING 1000000\n", "PING 1050200\n", "PING 1100400\n"}));
  // The stage ended before any reply was read: it filed what it had, nothing.
  ASSERT_EQ(harness_.host->handovers(EngineStats::LoadedLatency::kTcpDownload).size(), 1u);

  EXPECT_EQ(harness_.threads->runAll(), 1);  // the receiver reads every reply
  const std::deque<Measurement> measurements = stage->getMeasurements();
  ASSERT_EQ(measurements.size(), 3u);
  const double latencies[] = {150.6, 100.4, 50.2};  // read at 1.1506 s on the suite clock
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(measurements[i].id, i);
    EXPECT_EQ(measurements[i].sendTime, wallStart / 1000 + 50 * i);
    EXPECT_DOUBLE_EQ(measurements[i].latency, latencies[i]);
    EXPECT_DOUBLE_EQ(measurements[i].sendDelay, kSendMicros / 1000.0);
  }
  auto reported = harness_.listener->loadedLatency();
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[2].first, EngineStats::LoadedLatency::kTcpDownload);
  EXPECT_EQ(reported[2].second.id, 2u);
  EXPECT_TRUE(harness_.listener->failures().empty());

  // The teardown files the list again, now whole, in place of the empty one.
  stage->teardown();
  auto handovers = harness_.host->handovers(EngineStats::LoadedLatency::kTcpDownload);
  ASSERT_EQ(handovers.size(), 2u);
  EXPECT_EQ(handovers[1].size(), 3u);
}

TEST_F(StageLoadedLatencyTest, MeasurementTypeFollowsTheMainStage) {
  struct Case {
    StageType main;
    uint32_t type;
  };
  for (const Case& c : {Case{StageType::Download, EngineStats::LoadedLatency::kTcpDownload},
                        Case{StageType::Upload, EngineStats::LoadedLatency::kTcpUpload}}) {
    SCOPED_TRACE(static_cast<int>(c.main));
    MeasurementHarness harness;
    auto calculator = harness.calculator(config_);
    auto stage = std::make_shared<StageLoadedLatency>(
        harness.host, config_, c.main, harness.resolver(config_), calculator, harness.pause());
    EXPECT_EQ(stage->measurementType(), c.type);
    // cancel() files the list even though the stage was not run, and the key of that handover
    // shows the type chosen from the main stage.
    stage->cancel();
    EXPECT_EQ(harness.host->handovers(static_cast<int32_t>(c.type)).size(), 1u);
  }
}

// The first read holds a PONG, an ERROR and another PONG. The receiver stops at the ERROR, so one
// measurement exists when the second read starts, while PONG 2 waits in the buffer. After that
// read both PONG 2 and PONG 3 are handled and pair with probes 1 and 2.
TEST_F(StageLoadedLatencyTest, ErrorReplyIsSkippedAndTheRestWaitsForTheNextRead) {
  ScopedCaptureLogger log;
  auto socket = harness_.addTcpSocket();
  socket->expectWrite("HI\n").reply(kHello);
  expectPings(*socket, 3);
  // Declared before the script because the callback of the second read looks into the stage
  // through this variable, which is filled in before run().
  std::shared_ptr<StageLoadedLatency> stage;
  size_t atSecondRead = 99;
  socket->reply("PONG 1\nERROR\nPONG 2\n")
      .replyWith("PONG 3",
                 [&] {
                   atSecondRead = stage->getMeasurements().size();
                   return std::string("PONG 3\n");
                 })
      .peerClose();
  completeAfterPauses(3);

  stage = makeStage();
  stage->run();
  harness_.threads->runAll();
  EXPECT_EQ(atSecondRead, 1u);
  const std::deque<Measurement> measurements = stage->getMeasurements();
  ASSERT_EQ(measurements.size(), 3u);
  EXPECT_EQ(measurements[1].id, 1u);  // "ERROR" did not use up a probe
  EXPECT_EQ(measurements[2].id, 2u);
  EXPECT_TRUE(log->contains("Loaded latency: Protocol error when reading response."));
  EXPECT_TRUE(log->contains("Loaded latency: Could not read bytes from result"));
}

TEST_F(StageLoadedLatencyTest, ReplyWithoutAProbeIsDropped) {
  auto socket = harness_.addTcpSocket();
  socket->expectWrite("HI\n").reply(kHello);
  expectPings(*socket, 1);
  socket->reply("PONG 1\nPONG unasked\n").peerClose();
  completeAfterPauses(1);

  auto stage = makeStage();
  stage->run();
  harness_.threads->runAll();
  EXPECT_EQ(stage->getMeasurements().size(), 1u);
}

TEST_F(StageLoadedLatencyTest, ReplyBeforeTheSendReturnedMeasuresTheSendUntilTheReply) {
  auto socket = harness_.addTcpSocket();
  socket->expectWrite("HI\n").reply(kHello);
  auto stage = makeStage();
  // The reply is handled while the PING write is still under way.
  socket->expectWriteMatching("PING", [&](const std::string&) {
    harness_.clock->advance(300);
    stage->onReply("PONG");
    harness_.clock->advance(700);
    return true;
  });
  completeAfterPauses(1);

  stage->run();
  const std::deque<Measurement> measurements = stage->getMeasurements();
  ASSERT_EQ(measurements.size(), 1u);
  EXPECT_DOUBLE_EQ(measurements[0].latency, 0.3);
  EXPECT_DOUBLE_EQ(measurements[0].sendDelay, 0.3);
  stage->teardown();  // the receiver then finds the connection closed
  harness_.threads->runAll();
}

struct FailureCase {
  const char* name;
  std::function<void(ScriptedSocket&)> script;
  const char* warning;
};

// A failed connect or greeting is a warning in the log and nothing more: no failure at the
// listener, no handover under the upload key and no thread, since the receiver is started after a
// successful greeting.
TEST_F(StageLoadedLatencyTest, FailuresAreLoggedAndReachNoListener) {
  const std::vector<FailureCase> cases = {
      {"connect",
       [](ScriptedSocket& s) {
         s.setOpenResult(StatusResult::failure(Error(kErrorSystem, 111, "Connection refused")));
       },
       "Loaded latency: TCP socket could not be initialized"},
      {"greeting", [](ScriptedSocket& s) { s.expectWrite("HI\n").reply("NOPE\n"); },
       "Loaded latency: Hello handshake failed with the server"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCaptureLogger log;
    MeasurementHarness harness;
    auto socket = harness.addTcpSocket();
    c.script(*socket);
    auto stage = std::make_shared<StageLoadedLatency>(harness.host, config_, StageType::Upload,
                                                      harness.resolver(config_),
                                                      harness.calculator(config_), harness.pause());
    stage->run();
    EXPECT_TRUE(log->contains(c.warning));
    EXPECT_TRUE(harness.listener->failures().empty());
    EXPECT_TRUE(harness.host->handovers(EngineStats::LoadedLatency::kTcpUpload).empty());
    EXPECT_EQ(harness.threads->createdCount(), 0u);  // no receiver
  }
}

TEST_F(StageLoadedLatencyTest, FailedSendEndsTheBurstWithAWarning) {
  ScopedCaptureLogger log;
  Config::LoadedLatency settings = harness_.host->getSuiteConfig().getLoadedLatency();
  settings.minBurstCount = settings.maxBurstCount = 3;
  harness_.host->config().setLoadedLatency(settings);
  auto socket = harness_.addTcpSocket();
  socket->expectWrite("HI\n").reply(kHello);
  // failWrite() applies to the write after the matched one: the first PING goes out, the second
  // fails and the third is skipped.
  socket->expectWrite("PING 1000000\n").failWrite(Error(kErrorSystem, 32, "Broken pipe"));
  completeAfterPauses(1);

  auto stage = makeStage();
  stage->run();
  EXPECT_TRUE(log->contains("Loaded latency: failed to send command: [32] Broken pipe"));
  EXPECT_EQ(harness_.pauses().size(), 1u);  // the third probe of the burst was never tried
  stage->teardown();
  harness_.threads->runAll();
}

TEST_F(StageLoadedLatencyTest, EndsWhenTheReceiverCannotStart) {
  ScopedCaptureLogger log;
  auto socket = harness_.addTcpSocket();
  socket->expectWrite("HI\n").reply(kHello);
  // The calculator is left incomplete in this test, so a stage that kept probing without a
  // receiver would not return from run().
  harness_.threads->failNextThreads(1);
  auto stage = makeStage();
  stage->run();  // returns although the transfer never completes
  EXPECT_TRUE(harness_.pauses().empty());
  EXPECT_TRUE(log->contains("Loaded latency: cannot start the reply reader"));
}

// A reply that never ends must not hold everything the server sends.
TEST_F(StageLoadedLatencyTest, ReplyLinePastTheCapEndsTheReceiver) {
  ScopedCaptureLogger log;
  auto socket = harness_.addTcpSocket();
  socket->expectWrite("HI\n").reply(kHello);
  // Five bytes of PONG and a space plus the full cap, with no line feed, pass the limit by five.
  // The receiver must give up on the line instead of waiting for its end.
  socket->reply("PONG " + std::string(LineBuffer::kMaxLineBytes, '9'));
  auto stage = makeStage();
  // The receiver needs an open, greeted connection, so connect() and hello() are called by hand,
  // in that order, in place of run().
  EXPECT_FALSE(stage->connect().isError());
  EXPECT_FALSE(stage->hello().isError());
  auto receiver =
      std::make_shared<StageLoadedLatency::TCPLatencyReceiver>(stage->getSocket(), stage);
  receiver->run();  // returns without reading to the end of the script
  EXPECT_TRUE(receiver->hasEnded());
  EXPECT_TRUE(log->contains("Loaded latency: reply line longer than 8192 bytes."));
  EXPECT_TRUE(stage->getMeasurements().empty());
}

TEST_F(StageLoadedLatencyTest, TeardownEndsTheReceiverQuietly) {
  ScopedCaptureLogger log;
  auto socket = harness_.addTcpSocket();
  socket->expectWrite("HI\n").reply(kHello);
  socket->blockUntilClosed();
  auto stage = makeStage();
  EXPECT_FALSE(stage->connect().isError());
  EXPECT_FALSE(stage->hello().isError());
  auto receiver =
      std::make_shared<StageLoadedLatency::TCPLatencyReceiver>(stage->getSocket(), stage);
  std::thread reader([&] { receiver->run(); });
  // Makes sure that the receiver is inside its read, so the teardown interrupts a blocked read and
  // not a thread that has yet to start.
  ASSERT_TRUE(socket->waitUntilBlocked());
  stage->teardown();
  Testing::joinWithin(reader, "the receiver's run");
  EXPECT_TRUE(receiver->hasEnded());
  // The stage closed the connection itself, so the read that ends because of it must not be logged
  // as an error.
  EXPECT_FALSE(log->contains("Loaded latency: cannot read response."));
}

}  // namespace
}  // namespace Quarn
