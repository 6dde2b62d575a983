#include "engine/stages/StageUploadTCP.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "engine/protocol/AESEncryptor.h"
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
// The announced size covers the command line itself, newline included. That leaves 10000 - 22 =
// 9978 bytes, which the 4096-byte write size splits into 4096 + 4096 + 1786.
const std::string kCommand = "UPLOAD 10000 15000 16\n";  // 22 bytes; 9978 bytes of payload follow
constexpr int64_t kFast = 1000;                          // µs

// The greeting and one whole pass of 10000 bytes (the command, then three
// payload writes), scripted on a fresh rig.
void greetedPass(TransferRig& rig) {
  rig.harness.stageConfig.packetSizeBytes = 10000;
  rig.script().expectWrite("HI\n").reply(kHello).expectWrite(kCommand);
  for (size_t n : {4096, 4096, 1786}) {
    rig.script().expectWriteMatching("payload",
                                     [n](const std::string& bytes) { return bytes.size() == n; });
  }
}

// Holds one rig for a single run; tests that need a fresh script and listener for each case build
// their own rig in a loop.
class StageUploadTest : public ::testing::Test {
 protected:
  // The byte limit is far above one 10000-byte pass, so a test that neither lowers it nor fails a
  // step has to end the stage itself, by cancel or teardown.
  StageUploadTest() : rig_(StageType::Upload) {
    config().packetSizeBytes = 10000;
    config().maxBytesPerConnection = 1000000;
  }

  // Returns a reference into the harness, so changes reach the stage that makeStage() builds
  // afterwards. Make them before that call.
  Config::Stage& config() { return rig_.harness.stageConfig; }

  // A stage whose calculator has started already, so that every count is counted.
  std::shared_ptr<StageUploadTCP> makeStage() {
    // The calculator's first report only starts its clock. The zero uses up that report, and it is
    // why the expected counts below begin with 0.
    calculator_ = rig_.calculator();
    calculator_->addBytes(0);
    stage_ =
        std::make_shared<StageUploadTCP>(rig_.host, config(), stats_, rig_.harness.resolver(),
                                         calculator_, std::weak_ptr<IProgressListener>(), 0, 0);
    return stage_;
  }

  ScriptedSocket& greeted() { return rig_.script().expectWrite("HI\n").reply(kHello); }

  // One payload write of `n` bytes that takes `micros`; `then` runs as it completes.
  void payload(size_t n, int64_t micros, std::function<void()> then = nullptr) {
    // The expected size goes into the step's description, so a mismatch names the write that was
    // due.
    rig_.script().expectWriteMatching(std::to_string(n) + " payload bytes",
                                      [this, n, micros, then](const std::string& bytes) {
                                        // Time moves while the write is still in progress, so the
                                        // stage measures the write as having taken that long. The
                                        // hook runs after the advance and before the write
                                        // returns, so a cancel made there is already in force when
                                        // the stage looks at its result.
                                        rig_.clock().advance(static_cast<uint64_t>(micros));
                                        if (then) then();
                                        return bytes.size() == n;
                                      });
  }

  // A whole pass of 10000 bytes: the command and three writes.
  void pass(int64_t first, int64_t second, int64_t third) {
    // Scripts no answer from the server: the caller adds the reply, because a stage may also end
    // before it reads one.
    rig_.script().expectWrite(kCommand);
    payload(4096, first);
    payload(4096, second);
    payload(1786, third);
  }

  // Needs at least two recorded writes, or the erase would run past the end. Only the first
  // command is dropped; the commands of later passes stay in the list among the payload.
  std::vector<CallRecordingSocket::Call> payloadWrites() {
    std::vector<CallRecordingSocket::Call> writes = rig_.recorder->writes();
    // The greeting and the first command come before the payload.
    writes.erase(writes.begin(), writes.begin() + 2);
    return writes;
  }

  TransferRig rig_;
  // Null unless a test sets it, which has to happen before makeStage() since the stage receives it
  // on construction.
  std::shared_ptr<EngineStats::ThroughputStats> stats_;
  std::shared_ptr<CountingCalculator> calculator_;
  // Script hooks capture the fixture and read this when they run, so they can be scripted while it
  // is still null.
  std::shared_ptr<StageUploadTCP> stage_;
};

// Seven seconds become 7000 ms, and ten updates a second become an interval of 1000 / 10 = 100 ms.
// The command is only built here, so nothing is scripted.
TEST_F(StageUploadTest, TheCommandNamesBytesDurationAndProgressInterval) {
  rig_.host->config().setProgressUpdateRate(10);
  config().testDurationSeconds = 7;
  auto stage = makeStage();
  EXPECT_EQ("UPLOAD 10000 7000 100\n", stage->uploadCommand());
}

TEST_F(StageUploadTest, TheWarmUpHandsNothingOverAndEveryPassCountsItsCommand) {
  // Pass 1: nothing handed over in its first 300 ms, then all of its 10000
  // bytes (command included) at once; pass 2: all 10000.
  config().maxBytesPerConnection = 20000;
  greeted();
  pass(100000, 100000, 150000);  // writes complete 100, 200 and 350 ms after the pass starts
  rig_.script().reply("OK 10000 350\n");
  pass(kFast, kFast, kFast);  // a later pass is never discarded, however fast
  rig_.script().reply("OK 10000 3\n");
  makeStage()->run();

  EXPECT_EQ((std::vector<uint64_t>{0, 10000, 10000}), calculator_->counts());
  const std::vector<CallRecordingSocket::Call> writes = payloadWrites();
  ASSERT_EQ(7u, writes.size());
  // Only a write with more of the pass to follow asks for the transfer flags.
  EXPECT_TRUE(writes[0].transferFlags);
  EXPECT_TRUE(writes[1].transferFlags);
  EXPECT_FALSE(writes[2].transferFlags);
  EXPECT_EQ(kCommand.size(), writes[3].length);

  ASSERT_EQ(1u, rig_.harness.listener->completions().size());
  EXPECT_EQ(20000u, rig_.harness.listener->completions()[0].bytes);
  EXPECT_TRUE(rig_.harness.listener->failures().empty());
  EXPECT_EQ(1, rig_.harness.socket->closeCount());
}

// Writes begin to grow two seconds into the run; where little waited unsent in
// the socket (or, where it cannot tell, its send queue ran nearly empty), they
// were what held the upload back, and the gauge notes when that ended, for the
// stage's ramp.
TEST_F(StageUploadTest, WritesThatHeldTheUploadBackAreNotedWhenTheyGrow) {
  struct Case {
    const char* name;
    int64_t queued;
    int64_t notSent;  // -1: the socket cannot tell
    bool noted;
  };
  const Case cases[] = {
      {"little waiting unsent", 1 << 20, 4096, true},
      {"much waiting unsent: the path held it back", 4 << 20, 1 << 20, false},
      {"an empty send queue", 0, -1, true},
      {"a full one", 1 << 20, -1, false},
      {"a socket that cannot tell", -1, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRig rig(StageType::Upload);
    rig.harness.stageConfig.packetSizeBytes = 10000;
    rig.harness.stageConfig.maxBytesPerConnection = 1000000;
    rig.harness.socket->setUnacknowledgedBytes([&c] { return c.queued; });
    rig.harness.socket->setTcpCounters([&c] {
      TcpCounters counters;
      counters.notSent = c.notSent;
      return counters;
    });
    rig.script().expectWrite("HI\n").reply(kHello).expectWrite(kCommand);
    // The first write completes 2.1 s into the run; the next one fails, which ends the stage.
    rig.script().expectWriteMatching("payload", [&rig](const std::string& bytes) {
      rig.clock().advance(2100000);
      return bytes.size() == 4096;
    });
    rig.script().failWrite(Error(kErrorSystem, 32, "Broken pipe"));
    auto calculator = rig.calculator();
    calculator->addBytes(0);
    auto stage = std::make_shared<StageUploadTCP>(rig.host, rig.harness.stageConfig, nullptr,
                                                  rig.harness.resolver(), calculator,
                                                  std::weak_ptr<IProgressListener>(), 0, 0);
    auto gauges = std::make_shared<DeliveryGauges>();
    stage->setDeliveryGauges(gauges);
    const int64_t start = static_cast<int64_t>(rig.harness.suiteClock->now());
    stage->run();
    const std::vector<ConnectionRamp> ramps = gauges->ramps(start);
    ASSERT_EQ(ramps.size(), 1u);
    EXPECT_EQ(ramps[0].writesGrew >= 0, c.noted);
    if (c.noted) {
      EXPECT_GE(ramps[0].writesGrew, 2000000);
    }
  }
}

TEST_F(StageUploadTest, EveryByteWrittenIsAddedUpForTheServersCount) {
  // Whether the calculator counts them or not (the warm-up's first write, 150 ms
  // into the pass; with a calculator not yet started, the first hand-over too,
  // which only starts its clock), the command and its payload went out.
  for (const bool clockStarted : {true, false}) {
    SCOPED_TRACE(clockStarted ? "a started calculator" : "the first hand-over of the stage");
    TransferRig rig(StageType::Upload);
    rig.harness.stageConfig.packetSizeBytes = 10000;
    rig.harness.stageConfig.maxBytesPerConnection = 20000;
    rig.script().expectWrite("HI\n").reply(kHello).expectWrite(kCommand);
    for (size_t n : {4096, 4096, 1786}) {
      rig.script().expectWriteMatching("payload", [&rig, n](const std::string& bytes) {
        rig.clock().advance(150000);
        return bytes.size() == n;
      });
    }
    rig.script().reply("OK 10000 450\n");
    // The next pass fails, which ends the stage.
    rig.script().failWrite(Error(kErrorSystem, 32, "Broken pipe"));
    auto calculator = rig.calculator();
    if (clockStarted) calculator->addBytes(0);
    auto stage = std::make_shared<StageUploadTCP>(rig.host, rig.harness.stageConfig, nullptr,
                                                  rig.harness.resolver(), calculator,
                                                  std::weak_ptr<IProgressListener>(), 0, 0);
    auto tally = std::make_shared<std::atomic<uint64_t>>(0);
    stage->setSentBytes(tally);
    stage->run();
    EXPECT_EQ(kCommand.size() + 4096 + 4096 + 1786, tally->load());
  }
}

// A written byte that sits in the send queue has not reached the server: it is
// counted once the server acknowledged it (in order, or beyond a gap), at a
// later hand-over.
TEST_F(StageUploadTest, OnlyBytesTheServerAcknowledgedAreCounted) {
  struct Case {
    const char* name;
    int64_t beyondGap;  // of the 1000 bytes still queued after the first pass
    std::vector<uint64_t> counts;
  };
  const Case cases[] = {
      {"queued", 0, {0, 9000, 11000}},
      {"partly acknowledged beyond a gap", 600, {0, 9600, 10400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRig rig(StageType::Upload);
    rig.harness.stageConfig.packetSizeBytes = 10000;
    rig.harness.stageConfig.maxBytesPerConnection = 20000;
    int64_t unacknowledged = 0;
    int64_t beyondGap = 0;
    rig.harness.socket->setUnacknowledgedBytes([&] { return unacknowledged; });
    rig.harness.socket->setTcpCounters([&] {
      TcpCounters counters;
      counters.selectivelyAcknowledged = beyondGap;
      return counters;
    });
    rig.script().expectWrite("HI\n").reply(kHello).expectWrite(kCommand);
    auto write = [&](size_t n, int64_t micros, std::function<void()> then) {
      rig.script().expectWriteMatching("payload", [&rig, n, micros, then](const std::string& b) {
        rig.clock().advance(static_cast<uint64_t>(micros));
        if (then) then();
        return b.size() == n;
      });
    };
    write(4096, 100000, nullptr);
    write(4096, 100000, nullptr);
    write(1786, 150000, [&] {
      unacknowledged = 1000;
      beyondGap = c.beyondGap;
    });
    rig.script().reply("OK 10000 350\n").expectWrite(kCommand);
    write(4096, kFast, nullptr);
    write(4096, kFast, nullptr);
    write(1786, kFast, [&] { unacknowledged = beyondGap = 0; });
    rig.script().reply("OK 10000 3\n");
    auto calculator = rig.calculator();
    calculator->addBytes(0);
    std::make_shared<StageUploadTCP>(rig.host, rig.harness.stageConfig, nullptr,
                                     rig.harness.resolver(), calculator,
                                     std::weak_ptr<IProgressListener>(), 0, 0)
        ->run();

    // The first pass's 10000 bytes handed over at its end, 1000 of them still
    // queued (some acknowledged beyond a gap); they come with the second pass,
    // whose bytes all arrived.
    EXPECT_EQ(c.counts, calculator->counts());
    ASSERT_EQ(1u, rig.harness.listener->completions().size());
    EXPECT_EQ(20000u, rig.harness.listener->completions()[0].bytes);
  }
}

// The answer to a pass comes only once its payload has arrived: a send queue
// that takes longer than a network time-out to drain is waited for while it
// shrinks, and one time-out more once it is empty; a queue that does not move,
// or one the socket cannot tell, fails the pass at the first time-out.
TEST_F(StageUploadTest, TheAnswerIsAwaitedWhileTheSendQueueDrains) {
  struct Case {
    const char* name;
    std::vector<int64_t> queue;  // the queue before the first read, then after each time-out
    size_t timeOuts;             // reads that time out before the answer (or the failure)
    bool answered;
  };
  const std::vector<Case> cases = {
      {"draining over two time-outs", {3000000, 1000000, 0}, 2, true},
      {"drained just before the answer", {500000, 0}, 1, true},
      {"empty and silent", {0, 0}, 1, false},
      {"drained, then silent", {2000000, 0, 0}, 2, false},
      {"stuck", {2000000, 2000000}, 1, false},
      {"growing", {1000000, 1500000}, 1, false},
      {"unknown", {-1, -1}, 1, false},
  };
  const Error timedOut = Error::fromErrno(EAGAIN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRig rig(StageType::Upload);
    greetedPass(rig);
    const size_t passSteps = rig.script().remainingSteps();
    for (size_t i = 0; i < c.timeOuts; ++i) rig.script().failRead(timedOut);
    // Answered, the next pass's command fails, which ends the stage.
    if (c.answered) rig.script().reply("OK 10000 3\n").failWrite(Error::fromErrno(EPIPE));
    const size_t answerSteps = rig.script().remainingSteps() - passSteps;
    ScriptedSocket& socket = *rig.harness.socket;
    socket.setUnacknowledgedBytes([&] {
      const size_t left = socket.remainingSteps();
      if (left > answerSteps) return int64_t{0};  // during the pass
      const size_t used = answerSteps - left;
      return c.queue.at(std::min(used, c.queue.size() - 1));
    });
    auto stage = std::make_shared<StageUploadTCP>(rig.host, rig.harness.stageConfig, nullptr,
                                                  rig.harness.resolver(), rig.calculator(),
                                                  std::weak_ptr<IProgressListener>(), 0, 0);
    stage->run();
    const std::vector<Error> failures = rig.harness.listener->failures();
    ASSERT_EQ(1u, failures.size());
    if (c.answered) {
      EXPECT_EQ(Error(4, "Cannot write: "), failures[0]);
    } else {
      EXPECT_EQ(Error(4, "Cannot read: "), failures[0]);
      ASSERT_NE(nullptr, failures[0].cause());
      EXPECT_EQ(timedOut, *failures[0].cause());
    }
    EXPECT_EQ(0u, socket.remainingSteps());
  }
}

TEST_F(StageUploadTest, WhatThePeerAcknowledgedIsTheWritesLessTheSendQueue) {
  constexpr uint64_t kWritten = 22 + 4096 + 4096 + 1786;  // one whole pass
  struct Case {
    const char* name;
    int64_t queued;   // what the socket says; -1: it cannot tell
    int64_t notSent;  // of those, not yet sent; -1: it cannot tell
    std::optional<Delivery> expected;
  };
  const Case cases[] = {
      {"part still queued", 3000, -1, Delivery{kWritten - 3000, 3000, 3000, -1}},
      {"part of the queue not sent yet", 3000, 1000, Delivery{kWritten - 3000, 3000, 2000, 65536}},
      {"all of it acknowledged", 0, 0, Delivery{kWritten, 0, 0, 65536}},
      // The greeting before the count may sit in the queue too.
      {"more queued than counted", kWritten + 3, -1, Delivery{0, kWritten + 3, kWritten + 3, -1}},
      {"a socket that cannot tell", -1, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRig rig(StageType::Upload);
    greetedPass(rig);
    // The next pass fails; the connection stays open until the runner's teardown.
    rig.script().reply("OK 10000 3\n").failWrite(Error(kErrorSystem, 32, "Broken pipe"));
    auto stage = std::make_shared<StageUploadTCP>(rig.host, rig.harness.stageConfig, nullptr,
                                                  rig.harness.resolver(), rig.calculator(),
                                                  std::weak_ptr<IProgressListener>(), 0, 0);
    EXPECT_FALSE(stage->delivery());  // no socket yet
    stage->run();
    rig.harness.socket->setUnacknowledged(c.queued);
    rig.harness.socket->setTcpCounters([&c] {
      TcpCounters counters;
      counters.notSent = c.notSent;
      counters.peerWindow = c.notSent >= 0 ? 65536 : -1;
      return counters;
    });
    const std::optional<Delivery> delivery = stage->delivery();
    ASSERT_EQ(delivery.has_value(), c.expected.has_value());
    if (delivery) {
      EXPECT_EQ(delivery->acknowledged, c.expected->acknowledged);
      EXPECT_EQ(delivery->unacknowledged, c.expected->unacknowledged);
      EXPECT_EQ(delivery->inFlight, c.expected->inFlight);
      EXPECT_EQ(delivery->peerWindow, c.expected->peerWindow);
    }
    // A closed socket tells nothing more.
    stage->teardown();
    EXPECT_FALSE(stage->delivery());
  }
}

TEST_F(StageUploadTest, AStageCompleteInTheMiddleOfAPassWaitsForNoAnswer) {
  config().maxBytesPerConnection = 14118;  // reached by the first write of pass 2
  greeted();
  pass(100000, 100000, 150000);
  rig_.script().reply("OK 10000 350\n");
  rig_.script().expectWrite(kCommand);
  payload(4096, 20000);
  // Nothing more is scripted: a read of an answer the server never sends would fail the test.
  makeStage()->run();

  EXPECT_EQ((std::vector<uint64_t>{0, 10000, 4118}), calculator_->counts());
  EXPECT_EQ(1u, rig_.harness.listener->completions().size());
  EXPECT_TRUE(rig_.harness.listener->failures().empty());
  EXPECT_EQ(1, rig_.harness.socket->closeCount());
}

TEST_F(StageUploadTest, TheWriteSizeAdaptsOnlyAfterTwoSeconds) {
  config().packetSizeBytes = 100000;
  rig_.script().expectWrite("HI\n").reply(kHello).expectWrite("UPLOAD 100000 15000 16\n");
  // This write ends at 1.995 s, so its slowness changes nothing. The next ends at 2.005 s and is
  // the first that may adapt the size: 4096 * 1.1 gives 4505 once truncated. The 20 ms write then
  // shrinks it, 4505 / 1.2 giving 3754.
  payload(4096, 1995000);  // slow, but too early to adapt
  payload(4096, 10000);    // fast: 4096 -> 4505
  payload(4505, 20000);    // slow: 4505 -> 3754
  payload(3754, kFast, [this] { stage_->cancel(); });
  makeStage()->run();

  std::vector<size_t> sizes;
  for (const auto& write : payloadWrites()) sizes.push_back(write.length);
  EXPECT_EQ((std::vector<size_t>{4096, 4096, 4505, 3754}), sizes);
  // The last write took 1 ms, so the size still grows after it, 3754 * 1.1 giving 4129, although
  // the stage was cancelled during that write.
  EXPECT_EQ(4129u, stage_->getWriteSize());
  // A cancelled stage completes with what it counted.
  EXPECT_EQ(1u, rig_.harness.listener->completions().size());
}

TEST_F(StageUploadTest, ABlockSizeSetsTheWriteSizeAndItsCap) {
  // A block size of 1000 still yields 1480-byte writes, so the setting is not used as it stands.
  // The command is 21 bytes here, and 3000 - 21 = 2979 = 1480 + 1480 + 19.
  config().blockSize = 1000;
  config().packetSizeBytes = 3000;
  rig_.script().expectWrite("HI\n").reply(kHello).expectWrite("UPLOAD 3000 15000 16\n");
  // 2979 bytes of payload in writes of at most the 1480-byte buffer.
  payload(1480, kFast);
  payload(1480, kFast);
  payload(19, kFast, [this] { stage_->cancel(); });
  makeStage()->run();
  EXPECT_EQ(3u, payloadWrites().size());
}

TEST_F(StageUploadTest, TheRemainingBytesFollowTheEncodedCommand) {
  rig_.host->configureCipher(true, 0);
  // Plays the server's side with a second encryptor configured like the host's, so it can read the
  // stage's lines and encipher the replies.
  CommandEncryptor peer(std::make_shared<AESEncryptor>(), rig_.harness.threads, 5);
  peer.configure(true, 0);
  auto text = [](const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
  };
  size_t commandLength = 0;
  rig_.script()
      .expectWriteMatching("an enciphered HI",
                           [&](const std::string& l) { return peer.decode(l) == "HI"; })
      .replyWith("HELLO", [&] { return text(peer.encode(kHello)); })
      .expectWriteMatching("an enciphered UPLOAD", [&](const std::string& line) {
        // The enciphered length is taken from the line as it was sent, because the payload must
        // shrink by that length and not by the 22 bytes of the plain text.
        commandLength = line.size();
        return peer.decode(line) == "UPLOAD 10000 15000 16";
      });
  // The sizes are left open since they depend on the enciphered command; the sum at the end checks
  // them.
  rig_.script().expectWriteMatching("payload", [](const std::string&) { return true; });
  rig_.script().expectWriteMatching("payload", [](const std::string&) { return true; });
  rig_.script().expectWriteMatching("payload", [](const std::string&) { return true; });
  rig_.script().replyWith("OK", [&] {
    // Cancelling as the answer is produced lets the whole pass go out, yet keeps the stage from
    // starting another that has no script.
    stage_->cancel();
    return text(peer.encode("OK 10000 1\n"));
  });
  makeStage()->run();

  const std::vector<CallRecordingSocket::Call> writes = payloadWrites();
  const size_t payloadBytes = std::accumulate(
      writes.begin(), writes.end(), size_t{0},
      [](size_t sum, const CallRecordingSocket::Call& call) { return sum + call.length; });
  // Shows that the command really grew, without which the sum below would also hold for a stage
  // that subtracts the plain length.
  ASSERT_GT(commandLength, kCommand.size());
  EXPECT_EQ(10000u, commandLength + payloadBytes);
  EXPECT_TRUE(rig_.harness.listener->failures().empty());
}

struct UploadFailure {
  std::string name;
  std::function<void(TransferRig&)> script;
  Error error;
  // Empty means that the cause is not checked, not that there must be none.
  std::optional<Error> cause;
};

TEST_F(StageUploadTest, TransferFailuresAreReportedOnceAndEndTheStage) {
  auto greet = [](TransferRig& rig) { rig.script().expectWrite("HI\n").reply(kHello); };
  const std::vector<UploadFailure> cases = {
      {"command not written",
       [&](TransferRig& rig) {
         greet(rig);
         rig.script().failWrite(Error::fromErrno(EPIPE));
       },
       Error(4, "Cannot write: "), Error::fromErrno(EPIPE)},
      {"payload not written",
       [&](TransferRig& rig) {
         greet(rig);
         rig.script().expectWrite(kCommand).failWrite(Error::fromErrno(ECONNRESET));
       },
       Error(4, "Cannot write: "), Error::fromErrno(ECONNRESET)},
      {"no payload to send",
       [&](TransferRig& rig) {
         rig.host->setPayloadAvailable(false);
         greet(rig);
         rig.script().expectWrite(kCommand);
       },
       Error(4, "Failed to get random data."), std::nullopt},
      {"the server refuses the pass",
       [&](TransferRig& rig) {
         greetedPass(rig);
         rig.script().reply("ERROR\n");
       },
       Error(4, "Protocol error"), std::nullopt},
      {"the answer cannot be read",
       [&](TransferRig& rig) {
         greetedPass(rig);
         rig.script().failRead(Error::fromErrno(ETIMEDOUT));
       },
       Error(4, "Cannot read: "), Error::fromErrno(ETIMEDOUT)},
      {"the server closes instead of answering",
       [&](TransferRig& rig) {
         greetedPass(rig);
         rig.script().peerClose();
       },
       Error(4, "Cannot read: "), Error(21, "Connection closed by the server")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRig rig(StageType::Upload);
    rig.harness.stageConfig.packetSizeBytes = 10000;
    c.script(rig);
    auto stage = std::make_shared<StageUploadTCP>(rig.host, rig.harness.stageConfig, nullptr,
                                                  rig.harness.resolver(), rig.calculator(),
                                                  std::weak_ptr<IProgressListener>(), 0, 0);
    stage->run();
    const std::vector<Error> failures = rig.harness.listener->failures();
    ASSERT_EQ(1u, failures.size());
    EXPECT_EQ(c.error, failures[0]);
    if (c.cause) {
      ASSERT_NE(nullptr, failures[0].cause());
      EXPECT_EQ(*c.cause, *failures[0].cause());
    }
    EXPECT_TRUE(rig.harness.listener->completions().empty());
    EXPECT_EQ(0, rig.harness.socket->closeCount());
  }
}

TEST_F(StageUploadTest, AGreetingFailureCarriesTheStageCode) {
  rig_.script().expectWrite("HI\n").reply("NOPE\n");
  makeStage()->run();
  const std::vector<Error> failures = rig_.harness.listener->failures();
  ASSERT_EQ(1u, failures.size());
  // Failures in the greeting carry code 3, those during the transfer code 4.
  EXPECT_EQ(3u, failures[0].code());
}

TEST_F(StageUploadTest, CompletionRecordsTheConnectionsClose) {
  stats_ = std::make_shared<EngineStats::ThroughputStats>(rig_.harness.threads);
  // Equals what the first pass counts, 1786 + 22, so a single pass completes the stage.
  config().maxBytesPerConnection = 1808;
  greeted();
  pass(100000, 100000, 150000);
  rig_.script().reply("OK 10000 350\n");
  makeStage()->run();
  const auto connections = stats_->getAggregate()->toJson().get_child("connections");
  ASSERT_EQ(1u, connections.size());
  // No scripted write follows the close, so the clock still shows the moment at which it was
  // recorded.
  EXPECT_EQ(static_cast<int64_t>(rig_.harness.suiteClock->now()),
            connections.front().second.get<int64_t>("closedAt"));
}

TEST_F(StageUploadTest, ATornDownStageReportsNeitherResultNorError) {
  greeted();
  rig_.script().expectWrite(kCommand);
  // Unlike cancel(), which still yields a completion, a teardown in mid-write must silence the
  // stage altogether.
  payload(4096, kFast, [this] { stage_->teardown(); });
  makeStage()->run();
  EXPECT_EQ(0u, rig_.harness.listener->reportCount());
}

}  // namespace
}  // namespace Quarn
