/*
 * Runs the TCP download stage against a scripted socket and a clock moved by hand, so that request
 * order, read sizes and timing are exact. A test scripts the greeting and two requests through
 * opened(), adds timed data, builds the stage with makeStage() and calls run(), which plays the
 * whole script on the test's own thread. What the stage did is then read from the recorded socket
 * calls, the calculator and the listener. Config changes have to come before makeStage().
 */
#include "engine/stages/StageDownloadTCP.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/stats/StageStats.h"
#include "support/engine/TransferStageSupport.h"
#include "support/platform/ScriptedSocket.h"

namespace Quarn {
namespace {

using Testing::CallRecordingSocket;
using Testing::CountingCalculator;
using Testing::ScriptedSocket;
using Testing::TransferRig;

const char* const kHello = "HELLO 2.11 (2.11.3) b\n";
constexpr int64_t kFast = 1000;   // µs; well inside the progress interval of 16666 µs
constexpr int64_t kSlow = 20000;  // µs; longer than the progress interval

class StageDownloadTest : public ::testing::Test {
 protected:
  StageDownloadTest() : rig_(StageType::Download) {
    config().maxBytesPerConnection = 10000;
    config().packetSizeBytes = 32000000;
    stats_ = std::make_shared<EngineStats::ThroughputStats>(rig_.harness.threads);
  }

  Config::Stage& config() { return rig_.harness.stageConfig; }

  // A stage whose calculator has started already, as it has once any connection of
  // the stage reported, so that every count of this connection is counted.
  std::shared_ptr<StageDownloadTCP> makeStage() {
    // Each call replaces calculator_, so settings such as the connection count have to be made
    // after it.
    calculator_ = rig_.calculator();
    calculator_->addBytes(0);
    return std::make_shared<StageDownloadTCP>(rig_.host, config(), stats_, rig_.harness.resolver(),
                                              calculator_, std::weak_ptr<IProgressListener>(), 0,
                                              0);
  }

  // The greeting and the first two requests.
  ScriptedSocket& opened(const std::string& request = "DOWNLOAD 10000\n") {
    return rig_.script().expectWrite("HI\n").reply(kHello).expectWrite(request).expectWrite(
        request);
  }

  // `n` bytes of data that take `micros` to arrive.
  void data(size_t n, int64_t micros, char fill = 'd') {
    // The clock advances inside the reply, while the stage is waiting in its read, so the stage
    // measures exactly `micros` for it. The values are captured by copy because the reply is
    // produced later, during run().
    rig_.script().replyWith(std::to_string(n) + " bytes", [this, n, micros, fill] {
      rig_.clock().advance(static_cast<uint64_t>(micros));
      return std::string(n, fill);
    });
  }

  // These are the lengths the stage asked for, not the bytes it got. The first entry is the read
  // of the greeting.
  std::vector<size_t> readSizes() {
    std::vector<size_t> sizes;
    for (const auto& call : rig_.recorder->reads()) sizes.push_back(call.length);
    return sizes;
  }

  TransferRig rig_;
  std::shared_ptr<EngineStats::ThroughputStats> stats_;
  std::shared_ptr<CountingCalculator> calculator_;
};

TEST_F(StageDownloadTest, TwoRequestsGoOutBeforeTheFirstRead) {
  opened();
  data(4096, kFast);
  data(4915, kFast);
  // The pass needs 10000 bytes: 4096 + 4915 = 9011, which leaves 989.
  data(989, kFast);
  auto stage = makeStage();
  stage->run();

  // The greeting's read, then the three reads of the pass.
  const std::vector<CallRecordingSocket::Call> reads = rig_.recorder->reads();
  ASSERT_EQ(4u, reads.size());
  // The read size grows by a fifth after each fast read, fractions dropped: 4096 becomes 4915,
  // then 5898. The last read asks for more than the 989 bytes still due.
  EXPECT_EQ((std::vector<size_t>{Stage::kGreetingBufferSize - 1, 4096, 4915, 5898}), readSizes());
  // The first read of a pass takes the bytes as they are; later ones apply the flags.
  EXPECT_FALSE(reads[1].transferFlags);
  EXPECT_TRUE(reads[2].transferFlags);
  EXPECT_TRUE(reads[3].transferFlags);

  EXPECT_EQ(10000u, calculator_->handedBytes());
  const std::vector<Reading> completions = rig_.harness.listener->completions();
  ASSERT_EQ(1u, completions.size());
  EXPECT_EQ(10000u, completions[0].bytes);
  EXPECT_EQ(1.0, completions[0].progress);
  EXPECT_TRUE(rig_.harness.listener->failures().empty());
}

TEST_F(StageDownloadTest, EachPassAsksAgainAndCountsFromZero) {
  config().maxBytesPerConnection = 5000;
  opened("DOWNLOAD 5000\n");
  // The pass ends past its 5000 bytes: the last read already carries the next response.
  data(4096, kFast);
  data(4915, kFast);
  // A single request here: the second of the opening pair is still unanswered, so one more keeps
  // two under way.
  rig_.script().expectWrite("DOWNLOAD 5000\n");
  // 9011 + 1000 = 10011 bytes in total, past the 2 x 5000 of two connections, so the stage ends
  // although this pass has just 1000 of its 5000.
  data(1000, kSlow);
  auto stage = makeStage();
  // Two connections' worth, so that the stage needs its second pass.
  calculator_->setConnectionCount(2);
  stage->run();

  EXPECT_EQ((std::vector<size_t>{4095, 4096, 4915, 5898}), readSizes());
  const std::vector<CallRecordingSocket::Call> reads = rig_.recorder->reads();
  EXPECT_FALSE(reads[3].transferFlags);  // the first read of the second pass
  EXPECT_EQ(10011u, calculator_->handedBytes());
  EXPECT_EQ(1u, rig_.harness.listener->completions().size());
}

TEST_F(StageDownloadTest, WithoutAByteLimitACommandAsksForThePacketSize) {
  config().maxBytesPerConnection = 0;
  config().packetSizeBytes = 25000000;
  config().testDurationSeconds = 1;
  opened("DOWNLOAD 25000000\n");
  data(4096, 600000);  // slow: the next read asks for 3413 bytes
  data(3413, 500000);  // past the stage's second: complete
  makeStage()->run();
  // 4096 + 3413 = 7509 bytes in 1.1 s: the duration ended the stage, long before the requested
  // 25000000 bytes arrived.
  EXPECT_EQ(7509u, calculator_->handedBytes());
  EXPECT_EQ(1u, rig_.harness.listener->completions().size());
}

TEST_F(StageDownloadTest, TheReadSizeFollowsHowLongEachReadTakes) {
  opened();
  // A fast read multiplies the size by 1.2 and a slow one divides it, with fractions dropped: 4915
  // / 1.2 = 4095.8 gives 4095, so a step up and a step down don't quite cancel out.
  data(4096, kFast);  // 4096 -> 4915
  data(4915, kSlow);  // 4915 -> 4095
  data(989, kSlow);   // the pass is complete
  auto stage = makeStage();
  stage->run();
  EXPECT_EQ((std::vector<size_t>{4095, 4096, 4915, 4095}), readSizes());
  // The last slow read still adjusts the size, 4095 / 1.2 = 3412.5, but no read follows to show
  // it, so the stage is asked directly.
  EXPECT_EQ(3412u, stage->getReadSize());
}

TEST_F(StageDownloadTest, ABlockSizeSetsTheReadSizeAndItsCap) {
  config().blockSize = 1000;
  opened();
  // 6 x 1480 + 1120 = 10000, one full pass. All reads are fast, so without the cap the size would
  // grow beyond 1480.
  for (int i = 0; i < 6; ++i) data(1480, kFast);
  data(1120, kFast);
  auto stage = makeStage();
  stage->run();
  const std::vector<size_t> sizes = readSizes();
  ASSERT_EQ(8u, sizes.size());
  for (size_t i = 1; i < sizes.size(); ++i) EXPECT_EQ(1480u, sizes[i]);
}

TEST_F(StageDownloadTest, AnErrorReplyToTheRequestFailsTheStage) {
  opened();
  // This is the first read of the pass, the one place where the stage takes the bytes for a reply.
  rig_.script().reply("ERROR\n");
  makeStage()->run();
  EXPECT_EQ(std::vector<Error>{Error(3, "Protocol error")}, rig_.harness.listener->failures());
  EXPECT_TRUE(rig_.harness.listener->completions().empty());
  // A failed stage leaves its connection to the runner's teardown.
  EXPECT_EQ(0, rig_.harness.socket->closeCount());
}

TEST_F(StageDownloadTest, OnlyThePassesFirstReadIsJudgedAsAReply) {
  config().maxBytesPerConnection = 5000;
  opened("DOWNLOAD 5000\n");
  data(4096, kFast);
  // 5 + 899 = 904 bytes, which with the 4096 before them make exactly 5000. "ERROR" in the middle
  // of a response is plain data and must count as such.
  rig_.script().reply(std::string("ERROR") + std::string(899, 'd'));
  makeStage()->run();
  EXPECT_TRUE(rig_.harness.listener->failures().empty());
  EXPECT_EQ(1u, rig_.harness.listener->completions().size());
}

// `script` plays the whole conversation up to the failure. `error` is what the stage must report,
// and `cause` the lower-level error it must carry along.
struct DownloadFailure {
  std::string name;
  std::function<void(ScriptedSocket&)> script;
  Error error;
  Error cause;
};

TEST_F(StageDownloadTest, TransferFailuresAreReportedOnceAndEndTheStage) {
  const std::vector<DownloadFailure> cases = {
      {"first request not written",
       [](ScriptedSocket& s) {
         s.expectWrite("HI\n").reply(kHello).failWrite(Error::fromErrno(EPIPE));
       },
       Error(3, "Cannot write: "), Error::fromErrno(EPIPE)},
      {"second request not written",
       [](ScriptedSocket& s) {
         s.expectWrite("HI\n")
             .reply(kHello)
             .expectWrite("DOWNLOAD 10000\n")
             .failWrite(Error::fromErrno(EPIPE));
       },
       Error(3, "Cannot write: "), Error::fromErrno(EPIPE)},
      {"read fails",
       [](ScriptedSocket& s) {
         // 3000 bytes arrive first, so the failure hits in the middle of a response and not at its
         // start.
         s.expectWrite("HI\n")
             .reply(kHello)
             .expectWrite("DOWNLOAD 10000\n")
             .expectWrite("DOWNLOAD 10000\n")
             .reply(std::string(3000, 'd'))
             .failRead(Error::fromErrno(ECONNRESET));
       },
       Error(3, "Cannot read: "), Error::fromErrno(ECONNRESET)},
      // The server closes in the middle of a response: no more data will come, and
      // the stage must not read on.
      {"server closes",
       [](ScriptedSocket& s) {
         s.expectWrite("HI\n")
             .reply(kHello)
             .expectWrite("DOWNLOAD 10000\n")
             .expectWrite("DOWNLOAD 10000\n")
             .reply(std::string(3000, 'd'))
             .peerClose();
       },
       Error(3, "Cannot read: "), Error(21, "Connection closed by the server")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig of its own for each case, since a script is used up by one run and the listener would
    // add up the failures of earlier cases.
    TransferRig rig(StageType::Download);
    rig.harness.stageConfig.maxBytesPerConnection = 10000;
    c.script(rig.script());
    auto calculator = rig.calculator();
    calculator->addBytes(0);
    auto stage = std::make_shared<StageDownloadTCP>(rig.host, rig.harness.stageConfig, nullptr,
                                                    rig.harness.resolver(), calculator,
                                                    std::weak_ptr<IProgressListener>(), 0, 0);
    stage->run();
    const std::vector<Error> failures = rig.harness.listener->failures();
    ASSERT_EQ(1u, failures.size());
    // The expected error has no cause of its own and still compares equal, so the cause needs the
    // separate check below.
    EXPECT_EQ(c.error, failures[0]);
    ASSERT_NE(nullptr, failures[0].cause());
    EXPECT_EQ(c.cause, *failures[0].cause());
    EXPECT_TRUE(rig.harness.listener->completions().empty());
  }
}

TEST_F(StageDownloadTest, ASizeOf0IsRefusedBeforeAnyRequest) {
  config().maxBytesPerConnection = 0;
  config().packetSizeBytes = 0;
  // The script ends after the greeting, so a request sent despite the zero size would fail the
  // test as an unexpected write.
  rig_.script().expectWrite("HI\n").reply(kHello);
  makeStage()->run();
  EXPECT_EQ(std::vector<Error>{Error(3, "Invalid transfer size")},
            rig_.harness.listener->failures());
}

TEST_F(StageDownloadTest, CompletionClosesTheConnectionAndRecordsIt) {
  opened();
  data(4096, kFast);
  data(4915, kFast);
  data(989, kFast);
  auto stage = makeStage();
  stage->run();
  // The server must stop sending: the queued request would otherwise flow into
  // whatever the suite runs next.
  EXPECT_EQ(1, rig_.harness.socket->closeCount());
  const auto connections = stats_->getAggregate()->toJson().get_child("connections");
  ASSERT_EQ(1u, connections.size());
  // Exact equality works because nothing has advanced the test's clock since the stage closed the
  // connection.
  EXPECT_EQ(static_cast<int64_t>(rig_.harness.suiteClock->now()),
            connections.front().second.get<int64_t>("closedAt"));
  EXPECT_EQ(10000, connections.front().second.get<int64_t>("bytes"));
}

TEST_F(StageDownloadTest, ATornDownStageReportsNeitherResultNorError) {
  opened();
  // Declared ahead of the script because the reply refers to it. It is still null at that point
  // and gets its value before run() asks for the reply.
  std::shared_ptr<StageDownloadTCP> stage;
  rig_.script().replyWith("data, then a teardown", [&] {
    stage->teardown();
    return std::string(4096, 'd');
  });
  stage = makeStage();
  stage->run();
  // Neither the 4096 bytes returned after the teardown nor the stage's early end may reach the
  // listener.
  EXPECT_EQ(0u, rig_.harness.listener->reportCount());
}

TEST_F(StageDownloadTest, ACancelledStageCompletesWithWhatItHas) {
  opened();
  std::shared_ptr<StageDownloadTCP> stage;
  rig_.script().replyWith("data, then a cancel", [&] {
    rig_.clock().advance(kSlow);
    // Unlike a teardown, a cancel keeps the result: the 4096 bytes of this last read are counted,
    // although the pass needed 10000.
    stage->cancel();
    return std::string(4096, 'd');
  });
  stage = makeStage();
  stage->run();
  EXPECT_TRUE(rig_.harness.listener->failures().empty());
  ASSERT_EQ(1u, rig_.harness.listener->completions().size());
  EXPECT_EQ(4096u, rig_.harness.listener->completions()[0].bytes);
}

TEST_F(StageDownloadTest, WithoutAnAcceleratorDriverTheSocketCarriesTheTransfer) {
  // Acceleration is switched on both in the host and in the config, yet the script must still be
  // played over the socket, with the same 4096 + 4915 + 989 bytes as an ordinary pass.
  rig_.host->setKernelAccelerator(true);
  config().enableKmod = true;
  opened();
  data(4096, kFast);
  data(4915, kFast);
  data(989, kFast);
  makeStage()->run();
  EXPECT_EQ(10000u, calculator_->handedBytes());
  EXPECT_EQ(1u, rig_.harness.listener->completions().size());
}

}  // namespace
}  // namespace Quarn
