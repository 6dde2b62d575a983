/*
 * Drives the stage that asks the server for its own count of an upload and feeds the reports into
 * a calculator. A scripted connection goes through greeting, capabilities and the UPLOAD_STATS
 * request, then streams JSON lines until a callback marks the calculator complete. When the stream
 * breaks, the stage connects anew and asks again from the last index it saw. If the count cannot
 * be had again, or a report cannot be true, the totals go back to zero and failure code 9 reaches
 * the listener.
 */
#include "engine/stages/StageMetadata.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/protocol/AESEncryptor.h"
#include "support/engine/MeasurementHarness.h"
#include "support/platform/Deadline.h"
#include "support/platform/ScriptedSocket.h"

namespace Quarn {
namespace {

using Testing::MeasurementHarness;
using Testing::ScriptedSocket;

constexpr const char* kHello = "HELLO 2.11 (2.11.3) build\n";
constexpr const char* kCapabilities = "CAPABILITIES UPLOAD_STATS INITPLOSS PLOSS\n";

// Builds one report line: total bytes in b, elapsed milliseconds in e, and in i the index that a
// repeated request names as the last one received. The stage counts records whose t is u.
std::string report(int64_t bytes, int64_t elapsedMillis, uint64_t index) {
  return "{\"t\":\"u\",\"b\":" + std::to_string(bytes) + ",\"e\":" + std::to_string(elapsedMillis) +
         ",\"i\":" + std::to_string(index) + "}\n";
}

// A connection of `harness` that greets, lists the capability and answers the
// request after `index` with `answer`.
std::shared_ptr<ScriptedSocket> requested(MeasurementHarness& harness, uint64_t index,
                                          const std::string& answer = "OK\n") {
  auto socket = harness.addTcpSocket();
  socket->expectWrite("HI\n").reply(kHello);
  socket->expectWrite("CAPABILITIES\n").reply(kCapabilities);
  // The numbers belong to a test of 15 s with 60 updates a second: 15000 ms, and 1000 / 60 cut to
  // 16. A test that changes either setting needs a script of its own.
  socket->expectWrite("UPLOAD_STATS 15000 16 " + std::to_string(index) + "\n").reply(answer);
  return socket;
}

class StageMetadataTest : public ::testing::Test {
 protected:
  StageMetadataTest() {
    config_.type = StageType::Metadata;
    calculator_ = harness_.calculator(config_);
  }

  std::shared_ptr<StageMetadata> makeStage() {
    return std::make_shared<StageMetadata>(harness_.host, config_, harness_.resolver(config_),
                                           calculator_, harness_.listener, harness_.pause());
  }

  // Greeting, capabilities and the request with `index`, answered by `answer`.
  std::shared_ptr<ScriptedSocket> addConnection(uint64_t index,
                                                const std::string& answer = "OK\n") {
    return requested(harness_, index, answer);
  }

  // A read that ends the upload (the calculator completes) and hands over `bytes`.
  ScriptedSocket::ReplyMaker completing(const std::string& bytes) {
    // The calculator completes while the stage is inside its read, so the stage finds the upload
    // over when the read returns. Without such a last step it would go on reading past the end of
    // its script.
    return [this, bytes] {
      calculator_->markComplete();
      return bytes;
    };
  }

  MeasurementHarness harness_;
  Config::Stage config_{StageType::Upload};
  std::shared_ptr<ThroughputCalculator> calculator_;
};

TEST_F(StageMetadataTest, RequestCarriesDurationIntervalAndLastIndex) {
  struct Case {
    uint16_t seconds;
    uint8_t rate;
    uint64_t index;
    const char* command;
  };
  // The duration goes out in milliseconds, and the interval is 1000 / rate in whole milliseconds:
  // 60 gives 16, with the fraction dropped, and 10 gives 100. The last number is the index passed
  // in.
  for (const Case& c : {Case{15, 60, 0, "UPLOAD_STATS 15000 16 0\n"},
                        Case{10, 10, 7, "UPLOAD_STATS 10000 100 7\n"}}) {
    MeasurementHarness harness;
    harness.host->config().setProgressUpdateRate(c.rate);
    Config::Stage config(StageType::Metadata);
    config.testDurationSeconds = c.seconds;
    StageMetadata stage(harness.host, config, nullptr, nullptr, {});
    EXPECT_EQ(stage.uploadStatsCommand(c.index), c.command);
  }
}

// The report of 1000000 bytes replaces the 500 before it and is not added to it; its 2000 ms
// become 2000000 µs. The lines after it must leave the totals alone: text that is not JSON, a
// record without e and i, a record with trailing text, and 8000 nested brackets, which the line
// cap lets through to the parser.
TEST_F(StageMetadataTest, ReportsBecomeTheCalculatorsTotals) {
  auto socket = addConnection(0, "OK\n" + report(500, 1000, 1));
  socket
      ->reply("{\"t\":\"d\",\"b\":9,\"e\":9,\"i\":9}\n")        // another record type
      .reply("{\"t\":\"u\",\"b\":1000000,\"e\":20")             // split over two reads
      .reply("00,\"i\":2}\nnot json\n{\"t\":\"u\",\"b\":5}\n")  // malformed, incomplete
      .reply("{\"t\":\"u\",\"b\":1,\"e\":1,\"i\":3} trailing\n")
      // Within the line cap, but deeper than the reader's stack allows.
      .reply(std::string(4000, '[') + std::string(4000, ']') + "\n")
      .replyWith("end", completing(""));

  auto stage = makeStage();
  stage->run();
  const Reading reading = calculator_->getReading();
  EXPECT_EQ(reading.bytes, 1000000u);
  EXPECT_EQ(reading.elapsed, 2000000);
  EXPECT_TRUE(harness_.listener->completions().empty());  // never a completion of its own
  EXPECT_TRUE(harness_.listener->failures().empty());
}

// The read that brings OK also brings a report. The bytes after the OK line must stay buffered for
// the report loop, or this report is lost.
TEST_F(StageMetadataTest, FirstReportInTheAnswersReadCounts) {
  auto socket = addConnection(0, "OK\n" + report(4000, 1000, 1));
  socket->replyWith("end", completing(""));
  makeStage()->run();
  EXPECT_EQ(calculator_->getReading().bytes, 4000u);
}

TEST_F(StageMetadataTest, CapabilityMustStandAsAWord) {
  struct Case {
    const char* reply;
    bool requested;
  };
  for (const Case& c :
       {Case{"CAPABILITIES UPLOAD_STATS\n", true},
        Case{"CAPABILITIES PLOSS UPLOAD_STATS INITPLOSS\n", true},
        Case{"CAPABILITIES UPLOAD_STATSX XUPLOAD_STATS\n", false}, Case{"CAPABILITIES\n", false}}) {
    SCOPED_TRACE(c.reply);
    MeasurementHarness harness;
    auto socket = harness.addTcpSocket();
    socket->expectWrite("HI\n").reply(kHello);
    socket->expectWrite("CAPABILITIES\n").reply(c.reply);
    // Where a request is due it is answered with ERROR, so requestUploadStats() returns false in
    // all four cases. What differs is whether the script holds a request after the capabilities.
    if (c.requested) socket->expectWrite("UPLOAD_STATS 15000 16 0\n").reply("ERROR\n");
    StageMetadata stage(harness.host, config_, harness.resolver(config_), calculator_,
                        harness.listener);
    EXPECT_FALSE(stage.requestUploadStats(0));
    EXPECT_TRUE(harness.listener->failures().empty());
  }
}

// An ERROR answer is a plain no: the calculator is not started, no failure is reported and no
// second connection is tried.
TEST_F(StageMetadataTest, RefusedRequestEndsTheStageWithoutReport) {
  addConnection(0, "ERROR\n");
  makeStage()->run();
  EXPECT_FALSE(calculator_->hasStarted());
  EXPECT_TRUE(harness_.listener->failures().empty());
  EXPECT_EQ(harness_.socketFactory->calls().size(), 1u);
}

TEST_F(StageMetadataTest, ServerThatClosesInsteadOfAnsweringHasRefused) {
  auto socket = harness_.addTcpSocket();
  socket->expectWrite("HI\n").reply(kHello);
  socket->expectWrite("CAPABILITIES\n").reply(kCapabilities);
  socket->expectWrite("UPLOAD_STATS 15000 16 0\n").peerClose();
  makeStage()->run();
  EXPECT_EQ(harness_.socketFactory->calls().size(), 1u);  // not asked again
  EXPECT_FALSE(calculator_->hasStarted());
}

TEST_F(StageMetadataTest, GreetingFailureReachesTheListenerWithCodeNine) {
  harness_.addTcpSocket()->expectWrite("HI\n").reply("NOPE\n");
  makeStage()->run();
  auto failures = harness_.listener->failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].code(), 9u);
}

TEST_F(StageMetadataTest, BrokenStreamIsRequestedAgainAfterTheLastReport) {
  struct Case {
    const char* name;
    std::function<void(ScriptedSocket&)> breakIt;
  };
  const std::vector<Case> cases = {
      {"peer close", [](ScriptedSocket& s) { s.peerClose(); }},
      {"reset", [](ScriptedSocket& s) { s.failRead(Error(kErrorSystem, 104, "reset")); }},
      // A line that never ends would hold all the server sends.
      {"line past the cap",
       [](ScriptedSocket& s) { s.reply(std::string(LineBuffer::kMaxLineBytes, 'x')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeasurementHarness harness;
    auto calculator = harness.calculator(config_);
    auto first = requested(harness, 0);
    // The tail is an unfinished record. Joined to the first line of the next connection it would
    // form a valid report of 3 bytes with index 99, so the line buffer must start empty on a new
    // connection. In the case of the line past the cap, these 14 bytes and kMaxLineBytes more make
    // up the line that is too long.
    first->reply(report(100, 10, 6) + report(200, 20, 7) + "{\"t\":\"u\",\"b\":3");
    c.breakIt(*first);
    // The last whole report had index 7, so the new request names 7 and the server goes on with 8.
    auto second = requested(harness, 7);
    // The unfinished line of the first connection does not join this one's first.
    second->reply(",\"e\":1,\"i\":99}\n" + report(300, 30, 8)).replyWith("end", [calculator] {
      calculator->markComplete();
      return std::string();
    });

    StageMetadata stage(harness.host, config_, harness.resolver(config_), calculator,
                        harness.listener);
    stage.run();
    EXPECT_EQ(calculator->getReading().bytes, 300u);
    EXPECT_EQ(harness.socketFactory->calls().size(), 2u);
  }
}

TEST_F(StageMetadataTest, QuietStreamIsNotBroken) {
  auto socket = addConnection(0);
  // EAGAIN means that no data was there yet, so the stage reads on over the same connection, while
  // the reset in the test above leads to a new one.
  socket->failRead(Error(kErrorSystem, EAGAIN, "Resource temporarily unavailable"))
      .reply(report(700, 70, 1))
      .replyWith("end", completing(""));
  makeStage()->run();
  EXPECT_EQ(calculator_->getReading().bytes, 700u);
  EXPECT_EQ(harness_.socketFactory->calls().size(), 1u);
}

TEST_F(StageMetadataTest, FailedRequestAgainResetsTheTotalsAndFails) {
  auto socket = addConnection(0);
  socket->reply(report(700, 70, 1)).peerClose();
  harness_.addTcpSocket()->expectWrite("HI\n").reply("ERROR\n");
  makeStage()->run();
  EXPECT_EQ(calculator_->getReading().bytes, 0u);  // the server's count no longer stands
  // The greeting's own failure, then the stage's: the count could not be had.
  auto failures = harness_.listener->failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1].code(), 9u);
  EXPECT_NE(failures[1].message().find("could not be had again"), std::string::npos);
}

TEST_F(StageMetadataTest, AStreamThatKeepsBreakingIsAskedForAFewTimesThenGivenUp) {
  harness_.host->config().setProgressUpdateRate(10);  // 100 ms
  config_.testDurationSeconds = 15;
  // One first request and kMaxRequestsAgain repeats. No report arrives on these connections, so
  // each request names index 0. The script does not move the clock, so each repeat waits the full
  // 100 ms, which is 100000 µs.
  for (int i = 0; i <= StageMetadata::kMaxRequestsAgain; ++i) {
    auto socket = harness_.addTcpSocket();
    socket->expectWrite("HI\n").reply(kHello);
    socket->expectWrite("CAPABILITIES\n").reply(kCapabilities);
    socket->expectWrite("UPLOAD_STATS 15000 100 0\n").reply("OK\n").peerClose();
  }
  // The server acknowledges at once: each new request waits out the interval
  // since the last one, measured on the suite clock.
  makeStage()->run();
  EXPECT_EQ(harness_.socketFactory->calls().size(),
            static_cast<size_t>(StageMetadata::kMaxRequestsAgain + 1));
  EXPECT_EQ(harness_.pauses(), std::vector<uint64_t>(StageMetadata::kMaxRequestsAgain, 100000));
  ASSERT_EQ(harness_.listener->failures().size(), 1u);
  EXPECT_EQ(harness_.listener->failures()[0].code(), 9u);
}

TEST_F(StageMetadataTest, AReportThatCannotBeTrueEndsTheServersCount) {
  struct Case {
    const char* name;
    std::string reports;
    const char* reason;  // empty: every report is taken
  };
  // A total is checked against the one before it and against its own elapsed time. Zero bytes in 0
  // ms may start a series, but 5000 bytes in 0 ms may not. The largest signed 64-bit number of
  // milliseconds is refused because it would overflow when multiplied by 1000 to get microseconds.
  const Case cases[] = {
      {"nothing yet, then a count", report(0, 0, 1) + report(500, 10, 2), ""},
      {"a total that falls", report(5000, 10, 1) + report(4000, 20, 2), "fell from 5000 to 4000"},
      {"bytes without elapsed time", report(5000, 0, 1), "5000 bytes in 0 ms"},
      {"a negative elapsed time", report(5000, -3, 1), "5000 bytes in -3 ms"},
      {"negative bytes", report(-1, 10, 1), "-1 bytes in 10 ms"},
      {"milliseconds beyond microseconds", report(5000, 9223372036854775807, 1),
       "in 9223372036854775807 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeasurementHarness harness;
    auto calculator = harness.calculator(config_);
    auto socket = requested(harness, 0);
    socket->reply(c.reports);
    // The accepted series needs a read that ends the upload. A rejected one must end the stage by
    // itself, so its script stops after the reports.
    if (c.reason[0] == '\0') {
      socket->replyWith("end", [calculator] {
        calculator->markComplete();
        return std::string();
      });
    }
    StageMetadata stage(harness.host, config_, harness.resolver(config_), calculator,
                        harness.listener, harness.pause());
    stage.run();
    const auto failures = harness.listener->failures();
    if (c.reason[0] == '\0') {
      EXPECT_TRUE(failures.empty());
      EXPECT_EQ(calculator->getReading().bytes, 500u);
      continue;
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code(), 9u);
    EXPECT_NE(failures[0].message().find(c.reason), std::string::npos) << failures[0].message();
    EXPECT_EQ(calculator->getReading().bytes, 0u);
    EXPECT_EQ(harness.socketFactory->calls().size(), 1u);  // not asked again
  }
}

TEST_F(StageMetadataTest, TeardownEndsTheStageWithItsTotals) {
  auto socket = addConnection(0);
  socket->reply(report(700, 70, 1)).blockUntilClosed();
  auto stage = makeStage();
  std::thread runner([&] { stage->run(); });
  // The stage reaches the blocking read after it has dealt with the report, so this wait makes
  // sure the 700 bytes are counted before the teardown. Unlike a failed repeat of the request, a
  // teardown keeps the totals.
  ASSERT_TRUE(socket->waitUntilBlocked());
  stage->teardown();
  Testing::joinWithin(runner, "the stage's run");
  // No new connection after the teardown, and the server's count stands.
  EXPECT_EQ(harness_.socketFactory->calls().size(), 1u);
  EXPECT_TRUE(calculator_->hasStarted());
  EXPECT_EQ(calculator_->getReading().bytes, 700u);
}

// A test server's end of one connection: it derives the key from the first IV
// the connection brings, as every server does.
class AesPeer {
 public:
  explicit AesPeer(std::shared_ptr<IThreadFactory> threads)
      : codec_(std::make_shared<CommandEncryptor>(std::make_shared<AESEncryptor>(),
                                                  std::move(threads), 777)) {
    codec_->configure(true, 0);
  }

  // The client's line must decode to `command` (without its line feed).
  ScriptedSocket::WriteMatcher expects(const std::string& command) {
    // The callbacks hold the codec by shared pointer, so both directions of a connection use one
    // key state and do not depend on the AesPeer staying alive.
    auto codec = codec_;
    return [codec, command](const std::string& written) {
      return codec->decode(written, true) + "\n" == command;
    };
  }
  ScriptedSocket::ReplyMaker answers(const std::string& text) {
    auto codec = codec_;
    return [codec, text] {
      // Encoding waits until the stage reads, because the key comes from the IV in the client's
      // first line. While the script is being built, that line has not been sent yet.
      std::vector<uint8_t> bytes = codec->encode(text, true);
      return std::string(bytes.begin(), bytes.end());
    };
  }

 private:
  std::shared_ptr<CommandEncryptor> codec_;
};

// Two connections, each with a peer of its own that has seen no other IV. The first one reports
// index 5 and closes, so the second request names 5. A stage that carried the first key over would
// not match the key that the second peer derives.
TEST_F(StageMetadataTest, EveryConnectionGetsAKeyOfItsOwn) {
  harness_.stageHost->configureCipher(true, 0);
  std::vector<std::shared_ptr<AesPeer>> peers;
  for (uint64_t index : {0, 5}) {
    auto peer = std::make_shared<AesPeer>(harness_.threads);
    peers.push_back(peer);
    auto socket = harness_.addTcpSocket();
    socket->expectWriteMatching("HI", peer->expects("HI\n"))
        .replyWith("HELLO", peer->answers(kHello));
    socket->expectWriteMatching("CAPABILITIES", peer->expects("CAPABILITIES\n"))
        .replyWith("capabilities", peer->answers(kCapabilities));
    const std::string request = "UPLOAD_STATS 15000 16 " + std::to_string(index) + "\n";
    socket->expectWriteMatching(request, peer->expects(request))
        .replyWith("OK", peer->answers("OK\n"));
    if (index == 0) {
      socket->replyWith("report", peer->answers(report(100, 10, 5))).peerClose();
    } else {
      socket->replyWith("report", peer->answers(report(900, 90, 6)))
          .replyWith("end", completing(""));
    }
  }
  makeStage()->run();
  EXPECT_EQ(calculator_->getReading().bytes, 900u);
  // The suite keeps AES for its later stages.
  EXPECT_EQ(harness_.stageHost->aesDowngrades(), 0);
  EXPECT_TRUE(harness_.stageHost->suiteCipher().isAesEnabled());
}

}  // namespace
}  // namespace Quarn
