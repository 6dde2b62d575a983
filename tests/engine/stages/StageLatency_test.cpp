/*
 * Runs StageLatency against a scripted server and a clock that moves only when told to, and checks
 * its samples, statistics, reports and errors. A script holds the greeting, the address query and
 * then a write and a reply for each ping. The callback behind a reply advances the clock, and that
 * advance is the round trip the stage measures, so the expected values are exact. Steps are played
 * in the order they were queued, so a test sets the configuration and the script first, calls
 * run(), and then reads the listener and the statistics. Tests that go through a table build a new
 * harness for each case, so that no script or report carries over.
 */
#include "engine/stages/StageLatency.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/engine/StageHarness.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/ScriptedSocket.h"

namespace Quarn {
namespace {

using Testing::ScriptedSocket;
using Testing::StageHarness;

// The last word is the build, which one test expects to find in the reported version.
const char* const kHello = "HELLO 2.11 (2.11.3) build-7\n";

// Also keeps the network information itself.
class NetworkRecordingListener : public Testing::RecordingListener {
 public:
  // Returns a copy made under the lock, so the caller can go through it without holding the mutex.
  std::vector<NetworkInfo> networkInfos() {
    std::lock_guard<std::mutex> guard(mutex_);
    return infos_;
  }

  // IProgressListener
  void onNetworkInfo(const std::shared_ptr<Suite>& source, const std::string& remoteAddress,
                     const NetworkInfo& networkInfo) override {
    {
      // The inner block releases the lock before the base class is called, so this mutex is not
      // held while the base does its own work.
      std::lock_guard<std::mutex> guard(mutex_);
      infos_.push_back(networkInfo);
    }
    // The base must still be told: it records the addresses and the "network" entry that the tests
    // look for in order().
    RecordingListener::onNetworkInfo(source, remoteAddress, networkInfo);
  }

 private:
  std::mutex mutex_;
  std::vector<NetworkInfo> infos_;  // guarded by mutex_
};

// True for "PING ", digits and a closing newline with nothing between. In "PING 7000123\n" the
// first character from index 5 on that is no digit is at 12, the last index of 13 characters. In
// "PING 12 3\n" it is the space at 7, not the newline at 9, so the line is refused. The prefix is
// tested first, so back() is not called on an empty line.
bool isPing(const std::string& line) {
  if (line.rfind("PING ", 0) != 0 || line.back() != '\n') return false;
  return line.find_first_not_of("0123456789", 5) == line.size() - 1;
}

class StageLatencyTest : public ::testing::Test {
 protected:
  StageLatencyTest() : harness_(StageType::Latency) {
    harness_.host->setListener(listener_);
    harness_.socket->setDestination("127.0.0.1", 8080);
  }

  // Call it after stageConfig has been set up, since the configuration is handed to the stage
  // here. It also replaces stats_, which is null until then. The empty progress listener means
  // that reports arrive through the host.
  std::shared_ptr<StageLatency> makeStage() {
    stats_ = std::make_shared<EngineStats::LatencyStats>(harness_.threads);
    return std::make_shared<StageLatency>(harness_.host, harness_.stageConfig, harness_.resolver(),
                                          harness_.calculator(), stats_,
                                          std::weak_ptr<IProgressListener>());
  }

  // The greeting and "GETIP", answered.
  ScriptedSocket& greeted(const std::string& addressReply = "YOURIP 203.0.113.7\n") {
    // These steps come before any ping in the script, because the stage greets and asks for its
    // address first.
    return harness_.socket->expectWrite("HI\n").reply(kHello).expectWrite("GETIP\n").reply(
        addressReply);
  }

  // One ping whose answer arrives `micros` after it was sent.
  void ping(int64_t micros, const std::string& reply = "PONG\n") {
    // The callback runs later, when the stage reads the answer. It therefore keeps its own copies
    // of micros and reply, and the clock moves between the sending of the ping and the arrival of
    // the answer.
    harness_.socket->expectWriteMatching("PING <time>", isPing)
        .replyWith("PONG after " + std::to_string(micros) + " us", [this, micros, reply] {
          harness_.clock->advance(static_cast<uint64_t>(micros));
          return reply;
        });
  }

  StageHarness harness_;
  std::shared_ptr<NetworkRecordingListener> listener_ =
      std::make_shared<NetworkRecordingListener>();
  std::shared_ptr<EngineStats::LatencyStats> stats_;
};

// One row of the table below. Both expected values are whole microseconds, with any fraction cut
// off.
struct StatisticCase {
  StatisticType method;
  std::vector<int64_t> samples;  // µs, in the order measured
  int64_t latency;
  int64_t jitter;
};

TEST_F(StageLatencyTest, StatisticAndJitterOfTheSamples) {
  // The steps between neighbours are 30000, 20000 and 10000, so the jitter is 60000 / 3 = 20000.
  // The median of these four is the mean of the middle two, (20000 + 30000) / 2 = 25000.
  const std::vector<int64_t> spread = {10000, 40000, 20000, 30000};
  // The trimmed mean drops the smallest and the largest sample: of 9000, 1000, 5000, 3000 and
  // 100000 it keeps 17000 / 3 = 5666. The jitter still uses all five: (8000 + 4000 + 2000 + 97000)
  // / 4 = 27750. Fractions are cut: the mean 32000 / 3 gives 10666, a jitter of 1 / 2 gives 0, and
  // the median of 3 and 6 gives 4.
  const std::vector<StatisticCase> cases = {
      {StatisticType::Mean, spread, 25000, 20000},
      {StatisticType::TrimmedMean, spread, 25000, 20000},
      {StatisticType::Min, spread, 10000, 20000},
      // The jitter walks the samples in the order taken, whatever the statistic.
      {StatisticType::Median, spread, 25000, 20000},
      {StatisticType::Median, {30000, 10000, 20000}, 20000, 15000},
      {StatisticType::Median, {10000, 40000, 20000, 30000, 10000}, 20000, 20000},
      {StatisticType::Mean, {10000, 11000, 11000}, 10666, 500},
      {StatisticType::Mean, {10000, 10001, 10001}, 10000, 0},
      {StatisticType::TrimmedMean, {9000, 1000, 5000, 3000, 100000}, 5666, 27750},
      // One or two samples: the trimmed mean is the mean.
      {StatisticType::TrimmedMean, {4000, 7000}, 5500, 3000},
      {StatisticType::Median, {7000}, 7000, 0},
      {StatisticType::Median, {3, 6}, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(statisticTypeName(c.method, false) + " of " + std::to_string(c.samples.size()));
    StageHarness harness(StageType::Latency);
    harness.stageConfig.method = c.method;
    // As many pings as samples, so the script is used up exactly.
    harness.stageConfig.pingCount = c.samples.size();
    harness.socket->expectWrite("HI\n").reply(kHello).expectWrite("GETIP\n").reply(
        "YOURIP 203.0.113.7\n");
    for (int64_t sample : c.samples) {
      harness.socket->expectWriteMatching("PING <time>", isPing)
          .replyWith("PONG", [&harness, sample] {
            // The harness is captured by reference and outlives the call, as run() returns within
            // this iteration. The sample is copied because it belongs to the inner loop.
            harness.clock->advance(static_cast<uint64_t>(sample));
            return std::string("PONG\n");
          });
    }
    auto stats = std::make_shared<EngineStats::LatencyStats>(harness.threads);
    auto stage = std::make_shared<StageLatency>(harness.host, harness.stageConfig,
                                                harness.resolver(), harness.calculator(), stats,
                                                std::weak_ptr<IProgressListener>());
    stage->run();

    ASSERT_EQ(1u, harness.listener->completions().size());
    const Reading final = harness.listener->completions()[0];
    EXPECT_EQ(c.latency, final.latency);
    EXPECT_EQ(c.jitter, final.jitter);
    // The current latency is the last sample itself, not the statistic.
    EXPECT_EQ(c.samples.back(), final.currentLatency);
    EXPECT_EQ(1.0, final.progress);
    EXPECT_EQ(StageType::Latency, final.stageType);
    EXPECT_FALSE(final.error.isError());
    // The statistics keep every sample in the order measured, including those that the trimmed
    // mean leaves out.
    EXPECT_EQ(std::deque<int64_t>(c.samples.begin(), c.samples.end()), stats->getPings());
    EXPECT_TRUE(harness.listener->failures().empty());
  }
}

TEST_F(StageLatencyTest, EverySampleIsReportedAsProgress) {
  Testing::ScopedCaptureLogger logger;
  harness_.stageConfig.pingCount = 3;
  greeted();
  ping(10000);
  ping(40000);
  ping(20000);
  // Moves the clock before the stage exists. The 500 turns up in the start time below, 1000500,
  // but not in the elapsed time.
  harness_.clock->advance(500);
  auto stage = makeStage();
  stage->run();

  const std::vector<Reading> progress = listener_->progress();
  ASSERT_EQ(3u, progress.size());
  EXPECT_EQ(10000, progress[0].latency);
  // Progress is the share of pings answered, here one of three.
  EXPECT_DOUBLE_EQ(1.0 / 3, progress[0].progress);
  // The values run along with the series: after two samples the mean is (10000 + 40000) / 2 and
  // the jitter is their one difference, 30000.
  EXPECT_EQ(25000, progress[1].latency);
  EXPECT_EQ(40000, progress[1].currentLatency);
  EXPECT_EQ(30000, progress[1].jitter);
  // The sum of the three round trips, 10000 + 40000 + 20000, since nothing else moves the clock
  // during the run.
  EXPECT_EQ(70000, progress[2].elapsed);
  EXPECT_EQ(1000500u, progress[2].startTime);
  EXPECT_EQ(1000000u, progress[2].startWallTime);
  EXPECT_EQ((std::vector<std::string>{"version", "network", "progress", "progress", "progress",
                                      "completed"}),
            listener_->order());
  EXPECT_TRUE(logger->contains("Ping 2: 40.00 ms (25.00ms mean, 30.00ms jitter)"));
  // 70000 / 3 is 23333 µs, printed with two decimals as milliseconds.
  EXPECT_TRUE(logger->contains("Final Ping: 23.33 ms"));
  const auto versions = listener_->versions();
  ASSERT_EQ(1u, versions.size());
  EXPECT_EQ("build-7", versions[0].build);
}

// One sample is its own mean and has no neighbour to differ from, hence a jitter of 0.00.
TEST_F(StageLatencyTest, TheTrimmedMeanIsLoggedAsMean) {
  Testing::ScopedCaptureLogger logger;
  harness_.stageConfig.pingCount = 1;
  harness_.stageConfig.method = StatisticType::TrimmedMean;
  greeted();
  ping(2500);
  makeStage()->run();
  EXPECT_TRUE(logger->contains("Ping 1: 2.50 ms (2.50ms mean, 0.00ms jitter)"));
}

// A count of 0 is replaced by five, and getPingCount() already tells the replaced value before the
// run. The final progress is measured against those five.
TEST_F(StageLatencyTest, APingCountOf0SendsFivePings) {
  harness_.stageConfig.pingCount = 0;
  greeted();
  for (int i = 0; i < 5; ++i) ping(1000);
  auto stage = makeStage();
  EXPECT_EQ(5u, stage->getPingCount());
  stage->run();
  EXPECT_EQ(5u, listener_->progress().size());
  ASSERT_EQ(1u, listener_->completions().size());
  EXPECT_EQ(1.0, listener_->completions()[0].progress);
}

TEST_F(StageLatencyTest, ThePingCarriesTheSuiteTime) {
  harness_.stageConfig.pingCount = 1;
  greeted();
  // The clock does not move between here and the ping, so the whole command can be expected word
  // for word instead of by pattern.
  harness_.clock->setMonotonic(7000123);
  harness_.socket->expectWrite("PING 7000123\n").reply("PONG 7000123\n");
  makeStage()->run();
  EXPECT_EQ(1u, listener_->completions().size());
}

TEST_F(StageLatencyTest, AReplySplitOverTwoReadsIsOneSample) {
  harness_.stageConfig.pingCount = 2;
  greeted();
  // The sample runs until the line is complete: 3000 for the first part and 1000 for the rest make
  // 4000. The text after PONG does no harm.
  harness_.socket->expectWriteMatching("PING <time>", isPing)
      .replyWith("PONG",
                 [this] {
                   harness_.clock->advance(3000);
                   return std::string("PO");
                 })
      .replyWith("NG\n", [this] {
        harness_.clock->advance(1000);
        return std::string("NG 1\n");
      });
  // A second, whole answer shows that nothing of the split line is left over for the next ping.
  ping(6000);
  makeStage()->run();
  EXPECT_EQ((std::deque<int64_t>{4000, 6000}), stats_->getPings());
}

// What waits to be read when a ping goes out came before it: taken for its
// answer it made a round trip of no time (60 PONG lines before the first PING
// gave 0.006 ms). It is dropped, and each sample is the time to the ping's own
// answer.
TEST(StageLatencyWaitingTest, WhatArrivedBeforeAPingIsNoAnswerToIt) {
  // One ping whose answer arrives `micros` after it was sent.
  auto ping = [](StageHarness& h, int64_t micros, const std::string& reply) {
    h.socket->expectWriteMatching("PING <time>", isPing).replyWith("PONG", [&h, micros, reply] {
      h.clock->advance(static_cast<uint64_t>(micros));
      return reply;
    });
  };
  struct Case {
    const char* name;
    std::function<void(StageHarness&)> script;
    // Also decides the number of warnings expected: one if there is a text, otherwise none.
    const char* warning;  // none: nothing was dropped
  };
  const Case cases[] = {
      {"lines before the first ping",
       [&](StageHarness& h) {
         // Three lines of 5 bytes and one of 8 make the 23 bytes in the warning. They come from
         // two replies but are dropped and reported together.
         h.socket->reply("PONG\nPONG\nPONG\n").reply("PONG 17\n");
         ping(h, 5000, "PONG\n");
         ping(h, 7000, "PONG\n");
       },
       "Ping 1: 23 bytes that arrived before it was sent were discarded (no answer to it)"},
      {"a second answer to the first ping",
       [&](StageHarness& h) {
         ping(h, 5000, "PONG\n");
         // These 11 bytes are queued after the first answer, so they are waiting when the second
         // ping is about to go out, and the warning names Ping 2.
         h.socket->reply("PONG again\n");
         ping(h, 7000, "PONG\n");
       },
       "Ping 2: 11 bytes that arrived before it was sent were discarded (no answer to it)"},
      {"a true server",
       [&](StageHarness& h) {
         ping(h, 5000, "PONG\n");
         ping(h, 7000, "PONG\n");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::ScopedCaptureLogger logger;
    StageHarness harness(StageType::Latency);
    harness.stageConfig.pingCount = 2;
    // The stage has to learn that replies are waiting before it sends a ping. The other tests here
    // do without this.
    harness.socket->reportArrivedBytes();
    harness.socket->expectWrite("HI\n").reply(kHello).expectWrite("GETIP\n").reply(
        "YOURIP 203.0.113.7\n");
    c.script(harness);
    auto stats = std::make_shared<EngineStats::LatencyStats>(harness.threads);
    std::make_shared<StageLatency>(harness.host, harness.stageConfig, harness.resolver(),
                                   harness.calculator(), stats, std::weak_ptr<IProgressListener>())
        ->run();
    // The same for all three cases: the dropped lines neither add a sample nor shorten one.
    EXPECT_EQ((std::deque<int64_t>{5000, 7000}), stats->getPings());
    size_t warnings = 0;
    for (const auto& line : logger->lines()) warnings += line.level == LogWarning ? 1 : 0;
    EXPECT_EQ(c.warning ? 1u : 0u, warnings);
    if (c.warning) {
      EXPECT_TRUE(logger->contains(c.warning));
    }
    // The early replies were really taken off the socket, not just skipped over.
    EXPECT_EQ(0u, harness.socket->remainingSteps());
  }
}

TEST_F(StageLatencyTest, AnErrorReplyToPingFailsTheTest) {
  harness_.stageConfig.pingCount = 3;
  greeted();
  // Only one ping is scripted although three are configured, because the first error ends the
  // series.
  ping(1000, "ERROR\n");
  makeStage()->run();

  EXPECT_TRUE(listener_->completions().empty());
  EXPECT_TRUE(listener_->progress().empty());
  const std::vector<Error> failures = listener_->failures();
  ASSERT_EQ(1u, failures.size());
  const Error& failure = failures[0];
  EXPECT_EQ(Error(0, "Latency test failed"), failure);
  // The report has two branches: the front cause is the TCP attempt, which carries a cause of its
  // own, and the back one is the HTTP way that was not available. The size is asserted before
  // either is used.
  ASSERT_EQ(2u, failure.causes().size());
  const Error& tcp = *failure.causes().front();
  EXPECT_EQ(Error(1, "Protocol error"), tcp);
  ASSERT_NE(nullptr, tcp.cause());
  EXPECT_EQ(Error(23, "Protocol error"), *tcp.cause());
  EXPECT_EQ(Error(2, "No HTTP URL available"), *failure.causes().back());
}

struct SeriesFailure {
  std::string name;
  std::function<void(ScriptedSocket&)> script;
  Error error;  // the first cause of "Latency test failed"
  Error cause;  // that error's own cause
};

TEST_F(StageLatencyTest, EveryFailureOfTheSeriesEndsInOneReport) {
  auto greet = [](ScriptedSocket& s) {
    s.expectWrite("HI\n").reply(kHello).expectWrite("GETIP\n").reply("YOURIP 203.0.113.7\n");
  };
  // Each case breaks the series one step later than the one before: connecting, greeting, writing
  // the ping, then reading its answer. The ping count is left alone, since no case gets past the
  // first ping.
  const std::vector<SeriesFailure> cases = {
      {"connect refused",
       [](ScriptedSocket& s) {
         // The socket never opens, so this script needs no greeting.
         s.setOpenResult(StatusResult::failure(Error::fromErrno(ECONNREFUSED)));
       },
       Error(1, "Socket could not be initialized"), Error(17, "Cannot open socket")},
      {"greeting refused", [](ScriptedSocket& s) { s.expectWrite("HI\n").reply("NOPE\n"); },
       Error(1, "Hello handshake failed with the server"),
       Error(23, "Hello handshake failed with the server")},
      {"ping not written",
       [&](ScriptedSocket& s) {
         greet(s);
         s.failWrite(Error::fromErrno(EPIPE));
       },
       Error(1, "Cannot write"), Error::fromErrno(EPIPE)},
      {"ping read fails",
       [&](ScriptedSocket& s) {
         greet(s);
         s.expectWriteMatching("PING", isPing).failRead(Error::fromErrno(ECONNRESET));
       },
       Error(1, "Cannot read"), Error::fromErrno(ECONNRESET)},
      {"server closes",
       [&](ScriptedSocket& s) {
         greet(s);
         // A peer that closes gives a read of no bytes, not a failed one. The stage turns that
         // into an error of its own, 21, under the same "Cannot read" as a reset connection.
         s.expectWriteMatching("PING", isPing).peerClose();
       },
       Error(1, "Cannot read"), Error(21, "Could not read bytes from result")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::ScopedCaptureLogger logger;
    StageHarness harness(StageType::Latency);
    c.script(*harness.socket);
    // No statistics object is passed: the stage has to run without one.
    auto stage = std::make_shared<StageLatency>(harness.host, harness.stageConfig,
                                                harness.resolver(), harness.calculator(), nullptr,
                                                std::weak_ptr<IProgressListener>());
    stage->run();

    EXPECT_TRUE(harness.listener->completions().empty());
    const std::vector<Error> failures = harness.listener->failures();
    ASSERT_EQ(1u, failures.size());
    EXPECT_EQ(Error(0, "Latency test failed"), failures[0]);
    ASSERT_EQ(2u, failures[0].causes().size());
    const Error& tcp = *failures[0].causes().front();
    EXPECT_EQ(c.error, tcp);
    ASSERT_NE(nullptr, tcp.cause());
    EXPECT_EQ(c.cause, *tcp.cause());
    EXPECT_EQ(Error(2, "No HTTP URL available"), *failures[0].causes().back());
  }
}

TEST_F(StageLatencyTest, TheExternalAddressAndTheLocalInterfaceAreReported) {
  // White space that ends the line is no part of the address.
  for (const char* reply :
       {"YOURIP 203.0.113.7\n", "YOURIP 203.0.113.7\r\n", "YOURIP 203.0.113.7 \t\r\n"}) {
    SCOPED_TRACE(reply);
    StageHarness harness(StageType::Latency);
    harness.stageConfig.pingCount = 1;
    harness.socket->expectWrite("HI\n").reply(kHello).expectWrite("GETIP\n").reply(reply);
    // The clock is not advanced, as the latency plays no part here.
    harness.socket->expectWriteMatching("PING <time>", isPing).reply("PONG\n");
    // The harness's own listener is replaced before the run, because the test needs the full
    // network information.
    auto listener = std::make_shared<NetworkRecordingListener>();
    harness.host->setListener(listener);
    auto stage = std::make_shared<StageLatency>(harness.host, harness.stageConfig,
                                                harness.resolver(), harness.calculator(), nullptr,
                                                std::weak_ptr<IProgressListener>());
    stage->run();
    const std::vector<NetworkInfo> infos = listener->networkInfos();
    ASSERT_EQ(1u, infos.size());
    EXPECT_EQ("203.0.113.7", infos[0].getExternalAddress());
    // The local address is reported beside the external one and does not come from the server's
    // reply.
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1"}), listener->networkAddresses());
  }
}

TEST_F(StageLatencyTest, AnAddressReplyWithoutYourIpIsOnlyWarnedAbout) {
  Testing::ScopedCaptureLogger logger;
  harness_.stageConfig.pingCount = 2;
  greeted("MYIP 203.0.113.7\n");
  ping(1000);
  ping(2000);
  makeStage()->run();

  EXPECT_TRUE(logger->contains("Failed parse ip response: MYIP 203.0.113.7"));
  const std::vector<NetworkInfo> infos = listener_->networkInfos();
  // An answer that cannot be parsed still leads to a network report, only with an empty external
  // address.
  ASSERT_EQ(1u, infos.size());
  EXPECT_EQ("", infos[0].getExternalAddress());
  EXPECT_EQ(2u, listener_->progress().size());
  EXPECT_EQ(1u, listener_->completions().size());
  EXPECT_TRUE(listener_->failures().empty());
}

TEST_F(StageLatencyTest, AFailedAddressQueryDoesNotStopThePings) {
  Testing::ScopedCaptureLogger logger;
  harness_.stageConfig.pingCount = 1;
  // The query's read fails here, where the test above had an answer that could not be parsed. The
  // ping is the next step on the same socket.
  harness_.socket->expectWrite("HI\n").reply(kHello).expectWrite("GETIP\n").failRead(
      Error::fromErrno(EAGAIN));
  ping(1000);
  makeStage()->run();
  EXPECT_TRUE(logger->contains("Cannot read: "));
  // Without any answer there is no network report at all.
  EXPECT_TRUE(listener_->networkInfos().empty());
  EXPECT_EQ(1u, listener_->completions().size());
  EXPECT_TRUE(listener_->failures().empty());
}

TEST_F(StageLatencyTest, ACancelledStageReportsWhatItHasThenFails) {
  harness_.stageConfig.pingCount = 5;
  // No ping is scripted: one sent in spite of the cancel would run past the end of the script and
  // be reported by the socket.
  greeted();
  auto stage = makeStage();
  // Cancelled before the first ping: the greeting and address query still run.
  stage->cancel();
  stage->run();

  // Both reports are made, the completion first and the failure after it.
  EXPECT_EQ((std::vector<std::string>{"version", "network", "completed", "failed"}),
            listener_->order());
  const Reading final = listener_->completions()[0];
  // Without a sample the latency is 0, and none of the five pings counts as progress.
  EXPECT_EQ(0, final.latency);
  EXPECT_EQ(0.0, final.progress);
  const std::vector<Error> failures = listener_->failures();
  EXPECT_EQ(Error(0, "Latency test failed"), failures[0]);
  // The series itself did not fail: only the missing second way is a cause.
  ASSERT_EQ(1u, failures[0].causes().size());
  EXPECT_EQ(Error(2, "No HTTP URL available"), *failures[0].causes().front());
}

TEST_F(StageLatencyTest, ATornDownStageReportsNothingMore) {
  harness_.stageConfig.pingCount = 3;
  greeted();
  auto stage = makeStage();
  // The teardown happens inside the stage's own read, so a valid answer is handed to a stage that
  // is already torn down. The sample must then be neither reported as progress nor followed by a
  // completion or a failure.
  harness_.socket->expectWriteMatching("PING", isPing).replyWith("PONG", [&] {
    // The runner tears the stage down while the answer is on its way.
    stage->teardown();
    return std::string("PONG\n");
  });
  stage->run();
  EXPECT_EQ((std::vector<std::string>{"version", "network"}), listener_->order());
  // Exactly one close, although both the teardown and the end of the run pass by the socket.
  EXPECT_EQ(1, harness_.socket->closeCount());
}

}  // namespace
}  // namespace Quarn
