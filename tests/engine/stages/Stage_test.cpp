/*
 * Drives Stage against a scripted socket, a clock moved by hand and a recording listener, from
 * connecting and greeting through ciphering, progress and teardown. A test lays down the writes it
 * expects and the replies to give, then connects and calls the stage, and last compares what the
 * listener, the stats or the suite's cipher recorded. Two small stages make this possible: one
 * runs the common opening and lets tests add pending bytes, the other hands over bytes beside a
 * gauge of simulated kernel counts. Order matters throughout: the script is set before the call
 * that consumes it, and the clock has to move between two progress reports of one stage.
 */
#include "engine/stages/Stage.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/protocol/AESEncryptor.h"
#include "engine/protocol/LetterRotation.h"
#include "engine/stages/DeliveryGauge.h"
#include "platform/Encoding.h"
#include "support/engine/StageHarness.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/ScriptedSocket.h"

namespace Quarn {
namespace {

using Testing::ScriptedSocket;
using Testing::StageHarness;

// A stage whose body is the common opening: connect, then greet.
class GreetingStage : public Stage {
 public:
  // With the default empty listener, reports land in the harness's own listener. That differs from
  // a listener that was given and has since expired, which gets no such fallback;
  // ReportsGoToTheGivenListenerAndNeverAroundIt holds the two apart.
  GreetingStage(StageHarness& harness, uint32_t errorCode = 3, bool plainCommands = false,
                std::weak_ptr<IProgressListener> listener = {},
                const std::shared_ptr<EngineStats::ThroughputStats>& stats = nullptr)
      : Stage(harness.host, harness.stageConfig, stats, harness.resolver(), harness.calculator(),
              std::move(listener), 0, 0, plainCommands),
        errorCode_(errorCode) {}

  // Neither result needs handling here, because connect() and hello() have both reported their
  // failure to the listener by the time they return it.
  void run() override {
    if (connect().isError()) return;
    hello();
  }
  // The code that hello() puts on its failures. A failed connect does not use it: it gives 17 even
  // when this returns 3.
  uint32_t getErrorCode() const override { return errorCode_; }

  // Stands in for a transfer: the bytes stay pending until an onProgress() call lets them through.
  void addBytes(uint64_t bytes) { unreportedBytes_ += bytes; }
  // Tests that read this pass a ThroughputStats to the constructor.
  const std::shared_ptr<EngineStats::ConnectionStats>& stats() const { return connectionStats_; }

 private:
  const uint32_t errorCode_;
};

// Builds the expected failure text, since a failed greeting quotes the reply in base64 rather than
// as raw bytes.
std::string base64(const std::string& text) {
  std::vector<uint8_t> out;
  base64Encode(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return std::string(out.begin(), out.end());
}

// Takes the text by value because rotateLetters() changes its argument in place. The same shift
// serves for what the stage writes and for what the peer replies.
std::string rotated(std::string text, uint8_t shift) {
  rotateLetters(text, shift);
  return text;
}

std::string text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Each test gets a fresh harness. Tests that loop over cases or need another stage type build a
// local one instead.
class StageTest : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because a gtest ASSERT returns without a value, which a
  // function with a result cannot do.
  std::shared_ptr<GreetingStage> connectedStage(uint32_t errorCode = 3) {
    auto stage = std::make_shared<GreetingStage>(harness_, errorCode);
    EXPECT_FALSE(stage->connect().isError());
    return stage;
  }

  StageHarness harness_;
};

// For a failing reply the version fields and the build hold what the stage is left with, not zeros
// by rule: a version that breaks off half way leaves its first parts set.
struct GreetingCase {
  std::string reply;
  bool ok;
  uint32_t major, minor, patch;
  std::string build;
};

// The version is taken from the third word and the build from the fourth; the second word has no
// say, so "HELLO 2.0 ((2.11.3)) b" gives 2.11.3. Runs of spaces and dots count as one separator,
// and parentheses are dropped: "(2..11...3)" is 2, 11, 3. Parts after the third and words after
// the fourth are ignored.
TEST_F(StageTest, GreetingRepliesAndTheVersionsTheyGive) {
  // The build a stage shows as long as no reply has got as far as its version numbers.
  const std::string unknown = "unknown";
  // 4294967295 is the largest value a uint32_t holds, so it passes as a major version, while
  // 4294967296 as the patch fails after 1 and 2 have been stored and leaves the patch at 0.
  const std::vector<GreetingCase> cases = {
      {"HELLO 2.11 (2.11.3) build-7\n", true, 2, 11, 3, "build-7"},
      {"HELLO 2.0 ((2.11.3)) b\n", true, 2, 11, 3, "b"},
      {"HELLO 2.11 2.11.3.9 b extra words\n", true, 2, 11, 3, "b"},
      {"HELLO  2.11   (2..11...3)  b\n", true, 2, 11, 3, "b"},
      {"HELLO 1 (0.0.0) b\n", true, 0, 0, 0, "b"},
      {"HELLO 1 (4294967295.0.1) b\n", true, 4294967295u, 0, 1, "b"},
      // Both modes are off: a reply that begins with ERROR is parsed like any other.
      {"ERROR x 1.2.3 y\n", true, 1, 2, 3, "y"},
      // Too few words, whatever they hold.
      {"HELLO 2.11 (2.11.3)\n", false, 0, 0, 0, unknown},
      {"HELLO\n", false, 0, 0, 0, unknown},
      {"ERROR\n", false, 0, 0, 0, unknown},
      // Too few version parts.
      {"HELLO 2.11 (2.11) b\n", false, 0, 0, 0, unknown},
      {"HELLO 2.11 2 b\n", false, 0, 0, 0, unknown},
      // Parts that are no unsigned number: the fields before keep their value and
      // the build becomes the whole reply.
      {"HELLO 2.11 (2.x.3) b\n", false, 2, 0, 0, "HELLO 2.11 (2.x.3) b\n"},
      {"HELLO 2.11 (-1.2.3) b\n", false, 0, 0, 0, "HELLO 2.11 (-1.2.3) b\n"},
      {"HELLO 2.11 (1.2.4294967296) b\n", false, 1, 2, 0, "HELLO 2.11 (1.2.4294967296) b\n"},
      {"HELLO 2.11 (1.2.3-rc1) b\n", false, 1, 2, 0, "HELLO 2.11 (1.2.3-rc1) b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Testing::printableBytes(c.reply));
    // A new harness per case keeps one reply's failures out of the next one's count.
    StageHarness harness;
    harness.socket->expectWrite("HI\n").reply(c.reply);
    auto stage = std::make_shared<GreetingStage>(harness);
    stage->run();

    EXPECT_EQ(c.major, stage->getServerMajor());
    EXPECT_EQ(c.minor, stage->getServerMinor());
    EXPECT_EQ(c.patch, stage->getServerPatch());
    EXPECT_EQ(c.build, stage->getServerBuild());
    std::vector<Error> failures = harness.listener->failures();
    if (c.ok) {
      EXPECT_TRUE(failures.empty());
    } else {
      ASSERT_EQ(1u, failures.size());
      // Input is the reply as it arrived and result is the reply decoded. With both modes off they
      // are the same text.
      EXPECT_EQ(Error(3, "Protocol error: Did not receive HELLO; input:" + base64(c.reply) +
                             " result:" + base64(c.reply)),
                failures[0]);
    }
  }
}

// A configured identifier follows HI after one space; without one the greeting is the bare "HI"
// line that the other tests expect.
TEST_F(StageTest, TheGreetingCarriesTheTestIdentifier) {
  harness_.host->config().setTestUuid("6B1B1C6A-2E4B-4E53-9A3C-0F0D6B5E2A11");
  harness_.socket->expectWrite("HI 6B1B1C6A-2E4B-4E53-9A3C-0F0D6B5E2A11\n")
      .reply("HELLO 2.11 (2.11.3) b\n");
  auto stage = connectedStage();
  EXPECT_FALSE(stage->hello().isError());
}

// The first read holds two words and no line feed. Judged alone it would fail for too few words,
// so the stage has to go on reading until the line ends.
TEST_F(StageTest, AGreetingSplitOverTwoReadsIsTakenWhole) {
  harness_.socket->expectWrite("HI\n").reply("HELLO 2.11 ").reply("(2.11.3) b\n");
  auto stage = connectedStage();
  EXPECT_FALSE(stage->hello().isError());
  EXPECT_EQ(3u, stage->getServerPatch());
}

// Bytes followed by a close are parsed even without a line feed. A close before the first byte is
// a read failure instead, as the "peer closes" case below shows.
TEST_F(StageTest, AGreetingCutShortByThePeerIsStillJudged) {
  harness_.socket->expectWrite("HI\n").reply("HELLO 2.11 (2.11.3) b").peerClose();
  auto stage = connectedStage();
  EXPECT_FALSE(stage->hello().isError());
  EXPECT_EQ("b", stage->getServerBuild());
}

// Comparing two Errors leaves their causes out, so `expected` alone would not notice a lost or
// wrong cause; the text in `described` does.
struct ExchangeFailure {
  std::string name;
  std::function<void(ScriptedSocket&)> script;
  Error expected;
  std::string described;  // what the user reads: the message never ends on an empty cause
};

// hello() both reports a failure and returns it, so a caller that reported the returned error
// again would show it twice.
TEST_F(StageTest, GreetingExchangeFailuresAreReportedOnceAndReturned) {
  const std::vector<ExchangeFailure> cases = {
      {"write fails", [](ScriptedSocket& s) { s.failWrite(Error::fromErrno(EPIPE)); },
       Error(9, 0, "Cannot write to socket: "), "Cannot write to socket: Broken pipe"},
      {"partial write", [](ScriptedSocket& s) { s.expectPartialWrite("HI\n", 2); },
       Error(9, 0, "Cannot write to socket: "),
       "Cannot write to socket: Failed to completely send command"},
      {"read fails",
       [](ScriptedSocket& s) { s.expectWrite("HI\n").failRead(Error::fromErrno(ECONNRESET)); },
       Error(9, 0, "Cannot read from socket: "),
       "Cannot read from socket: Connection reset by peer"},
      {"read times out",
       [](ScriptedSocket& s) { s.expectWrite("HI\n").failRead(Error::fromErrno(EAGAIN)); },
       Error(9, 0, "Cannot read from socket: "), "Cannot read from socket: Timed out"},
      {"peer closes", [](ScriptedSocket& s) { s.expectWrite("HI\n").peerClose(); },
       Error(9, "Cannot read from socket (0 bytes read)"),
       "Cannot read from socket (0 bytes read)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StageHarness harness;
    // The script must be in place before the greeting, whose write and read consume its steps in
    // order.
    c.script(*harness.socket);
    auto stage = std::make_shared<GreetingStage>(harness, 9);
    ASSERT_FALSE(stage->connect().isError());
    const Error error = stage->hello();
    EXPECT_EQ(c.expected, error);
    EXPECT_EQ(c.described, error.describe());
    EXPECT_EQ(std::vector<Error>{c.expected}, harness.listener->failures());
    // The greeting leaves the connection to the stage.
    EXPECT_EQ(0, harness.socket->closeCount());
  }
}

// The server refuses the enciphered greeting and then the rotated one: the third
// greeting goes out in plain text, and the whole suite stays downgraded.
TEST_F(StageTest, ThreeGreetingsDowngradeFromAesToRotationToPlain) {
  // With both modes on, AES comes first: shift 3 is used only once AES has been given up.
  harness_.host->configureCipher(true, 3);
  // Plays the server's side with an encryptor of its own, so the test checks what a peer could
  // read and not merely what the stage's encryptor can undo.
  CommandEncryptor peer(std::make_shared<AESEncryptor>(), harness_.threads, 77);
  peer.configure(true, 0);
  harness_.socket
      ->expectWriteMatching("an enciphered HI",
                            [&](const std::string& line) {
                              // The closing line feed is sent as it is, outside the cipher, and is
                              // not part of the decoded text. The two refusals that follow come in
                              // plain text, so the stage has to recognise ERROR in the raw bytes
                              // too.
                              return line.size() > 16 && line.back() == '\n' &&
                                     peer.decode(line) == "HI";
                            })
      .reply("ERROR\n")
      .expectWrite(rotated("HI\n", 3))
      .reply("ERROR\n")
      .expectWrite("HI\n")
      .reply("HELLO 2.11 (2.11.3) b\n");

  auto stage = connectedStage();
  EXPECT_FALSE(stage->hello().isError());
  EXPECT_EQ(11u, stage->getServerMinor());
  // A refusal that leads to a downgrade is part of the negotiation and is not reported as a
  // failure.
  EXPECT_TRUE(harness_.listener->failures().empty());

  // The downgrade has to reach both the stage's own encryptor and the suite's cipher. If the suite
  // kept its modes, later stages would be refused all over again.
  EXPECT_FALSE(stage->getEncryptor()->isAesEnabled());
  EXPECT_EQ(0, stage->getEncryptor()->getRotationShift());
  EXPECT_FALSE(harness_.host->suiteCipher().isAesEnabled());
  EXPECT_EQ(0, harness_.host->suiteCipher().getRotationShift());
  EXPECT_EQ(1, harness_.host->aesDowngrades());
  EXPECT_EQ(1, harness_.host->rotationDowngrades());
  // A stage made afterwards starts in plain text.
  auto later = harness_.host->createCommandEncryptor();
  EXPECT_EQ("PING 1\n", text(later->encode("PING 1\n")));
}

// A HELLO that deciphers ends the exchange after one greeting and leaves AES on for the suite.
TEST_F(StageTest, AnEncipheredGreetingAndReply) {
  harness_.host->configureCipher(true, 0);
  CommandEncryptor peer(std::make_shared<AESEncryptor>(), harness_.threads, 78);
  peer.configure(true, 0);
  harness_.socket
      ->expectWriteMatching("an enciphered HI",
                            [&](const std::string& line) { return peer.decode(line) == "HI"; })
      .replyWith("an enciphered HELLO",
                 [&] { return text(peer.encode("HELLO 2.11 (2.11.3) aes-build\n")); });
  auto stage = connectedStage();
  EXPECT_FALSE(stage->hello().isError());
  EXPECT_EQ("aes-build", stage->getServerBuild());
  EXPECT_TRUE(stage->getEncryptor()->isAesEnabled());
  EXPECT_EQ(0, harness_.host->aesDowngrades());
}

TEST_F(StageTest, ARotatedGreetingAndReply) {
  harness_.host->configureCipher(false, 5);
  harness_.socket->expectWrite(rotated("HI\n", 5)).reply(rotated("HELLO 2.11 (2.11.3) rot\n", 5));
  auto stage = connectedStage();
  EXPECT_FALSE(stage->hello().isError());
  EXPECT_EQ("rot", stage->getServerBuild());
}

// "ERR" is shorter than "ERROR", so it neither triggers a downgrade nor a second greeting. The
// exchange ends as a protocol error, whose input is the raw reply while the result is the decoded
// one.
TEST_F(StageTest, AReplyShorterThanErrorIsNoRefusal) {
  harness_.host->configureCipher(true, 0);
  harness_.socket->expectWriteMatching("an enciphered HI", [](const std::string&) { return true; })
      .reply("ERR\n");
  auto stage = connectedStage();
  // Too short to decipher: the decoded reply is empty, and so is its base64 text.
  EXPECT_EQ(
      Error(3, "Protocol error: Did not receive HELLO; input:" + base64("ERR\n") + " result:"),
      stage->hello());
  EXPECT_EQ(0, harness_.host->aesDowngrades());
}

// The plain greeting goes out although the suite has AES on and a shift of 7, and the suite's
// modes come through unchanged, so other stages keep their cipher.
TEST_F(StageTest, PlainCommandStagesIgnoreTheSuiteModes) {
  harness_.host->configureCipher(true, 7);
  harness_.socket->expectWrite("HI\n").reply("HELLO 2.11 (2.11.3) b\n");
  auto stage = std::make_shared<GreetingStage>(harness_, 5, true);
  stage->run();
  EXPECT_TRUE(harness_.listener->failures().empty());
  EXPECT_TRUE(harness_.host->suiteCipher().isAesEnabled());
  EXPECT_EQ(7, harness_.host->suiteCipher().getRotationShift());
}

// sendCommand() hands its failures back without telling the listener; hello() is what turns them
// into reports.
TEST_F(StageTest, SendCommandResults) {
  auto stage = std::make_shared<GreetingStage>(harness_);
  IoResult noSocket = stage->sendCommand("PING 1\n");
  EXPECT_FALSE(noSocket.ok);
  EXPECT_EQ(Error(20, "Socket not open"), noSocket.error);

  // The three steps answer the three commands below in this order.
  harness_.socket->expectWrite("PING 1\n")
      .expectPartialWrite("PING 2\n", 3)
      .failWrite(Error::fromErrno(EPIPE));
  ASSERT_FALSE(stage->connect().isError());
  IoResult sent = stage->sendCommand("PING 1\n");
  EXPECT_TRUE(sent.ok);
  EXPECT_EQ(7, sent.bytes);
  IoResult partial = stage->sendCommand("PING 2\n");
  EXPECT_FALSE(partial.ok);
  // Three of the seven bytes went out, yet the result says 0: a partial write counts as a failure,
  // not as progress.
  EXPECT_EQ(0, partial.bytes);
  EXPECT_EQ(Error(22, "Failed to completely send command"), partial.error);
  IoResult failed = stage->sendCommand("PING 3\n");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(Error::fromErrno(EPIPE), failed.error);
  // Nothing is reported by sending alone.
  EXPECT_EQ(0u, harness_.listener->reportCount());
}

// The last argument set to true judges the bytes as they stand; false decodes them first. With a
// shift of 4 the encoded ERROR is therefore an error reply only when decoded.
TEST_F(StageTest, ErrorRepliesAreJudgedDecodedOrRaw) {
  harness_.host->configureCipher(false, 4);
  auto stage = std::make_shared<GreetingStage>(harness_);
  const std::string raw = "ERROR busy\n";
  const std::string encoded = rotated(raw, 4);
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  EXPECT_TRUE(stage->isErrorReply(bytes(encoded), encoded.size(), false));
  EXPECT_FALSE(stage->isErrorReply(bytes(encoded), encoded.size(), true));
  EXPECT_TRUE(stage->isErrorReply(bytes(raw), raw.size(), true));
  // Four bytes are one short of "ERROR". A negative length, as below, is judged to be no error
  // reply rather than taken as a size.
  EXPECT_FALSE(stage->isErrorReply(bytes(raw), 4, true));
  EXPECT_FALSE(stage->isErrorReply(bytes(raw), -1, true));
  EXPECT_TRUE(stage->replyStartsWith(bytes(encoded), encoded.size(), "ERROR busy", false));
}

// The yardstick is a decode of all the bytes followed by a look for ERROR at position 0. The stage
// must give the same verdict at each cut, including cuts inside the IV or in the middle of an
// escape.
TEST_F(StageTest, AnAesErrorReplyIsJudgedFromItsStartAsAWholeDecodeWouldJudgeIt) {
  harness_.host->configureCipher(true, 0);
  auto stage = std::make_shared<GreetingStage>(harness_);
  CommandEncryptor& cipher = harness_.host->suiteCipher();
  // The seed is fixed, so the tails are the same on each run and a failing cut can be repeated.
  std::mt19937 random(7);
  // Encoded replies with payload after them, cut at every length.
  // Escape markers and line feeds where the prefix ends are what a shortened decode could
  // get wrong, so the tails are thick with them.
  const uint8_t awkward[] = {CommandEncryptor::kMarker, '\n', 0x00, 'E'};
  // One reply is an error, one stops a letter short of it and one is unrelated, so both verdicts
  // are covered.
  for (const std::string reply : {"ERROR busy\n", "ERRO\n", "OK 1 2\n"}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<uint8_t> bytes = cipher.encode(reply, true);
      for (int i = 0; i < 200; ++i) {
        bytes.push_back(random() % 2 ? awkward[random() % 4] : static_cast<uint8_t>(random()));
      }
      // Starts at 0 and includes the full size, so an empty buffer and the uncut one are judged as
      // well.
      for (size_t length = 0; length <= bytes.size(); ++length) {
        const bool whole = cipher.decode(bytes.data(), length, true).rfind("ERROR", 0) == 0;
        ASSERT_EQ(whole, stage->isErrorReply(bytes.data(), static_cast<int64_t>(length), false))
            << reply << " cut at " << length;
      }
    }
  }
  // The longest start there is: every byte of the IV escaped. The ciphertext is
  // made from the keystream that decoding zeros shows.
  std::vector<uint8_t> escapedIv;
  std::string keystream;
  // Decoding combines ciphertext and keystream by XOR, so five zero bytes behind an IV decode to
  // the keystream itself. A filler whose probe does not decode to exactly five bytes is passed
  // over and the next one tried.
  for (uint8_t filler : {0x00, 0x0A, 0x0D, 0x16, 0xEF}) {
    std::vector<uint8_t> probe(CommandEncryptor::kIvSize, filler);
    probe.resize(probe.size() + 5, 0);
    const std::vector<uint8_t> escapedProbe = CommandEncryptor::escape(probe.data(), probe.size());
    keystream = cipher.decode(escapedProbe.data(), escapedProbe.size());
    if (keystream.size() == 5) {
      // The very same IV must go into the line built below, because the keystream found here
      // belongs to it. These bytes are still unescaped.
      escapedIv.assign(probe.begin(), probe.begin() + CommandEncryptor::kIvSize);
      break;
    }
  }
  // The loop below reads keystream[0] to keystream[4], so it may run only if one of the fillers
  // worked.
  ASSERT_EQ(keystream.size(), 5u);
  std::vector<uint8_t> line = escapedIv;
  // XOR with the keystream gives the ciphertext that decodes to ERROR under this IV.
  for (size_t i = 0; i < 5; ++i) line.push_back(static_cast<uint8_t>("ERROR"[i] ^ keystream[i]));
  std::vector<uint8_t> escaped = CommandEncryptor::escape(line.data(), line.size());
  // Makes sure that escaping really doubled the IV; a shorter line would not test the longest
  // start.
  ASSERT_GE(escaped.size(), 2 * CommandEncryptor::kIvSize + 6);
  // Adds payload behind the reply, so the cuts run on well past the point where the verdict is
  // settled.
  escaped.resize(escaped.size() + 64, 0x5A);
  for (size_t length = 0; length <= escaped.size(); ++length) {
    const bool whole = cipher.decode(escaped.data(), length, true).rfind("ERROR", 0) == 0;
    ASSERT_EQ(whole, stage->isErrorReply(escaped.data(), static_cast<int64_t>(length), false))
        << "escaped IV, cut at " << length;
  }
  // The loop would also pass if both sides said no at each length. This shows that the line built
  // by hand does decode to ERROR.
  EXPECT_TRUE(stage->isErrorReply(escaped.data(), static_cast<int64_t>(escaped.size()), false));

  // A download's first read: the reply, then a megabyte of payload.
  std::vector<uint8_t> bulk = cipher.encode("ERROR busy\n", true);
  bulk.resize(bulk.size() + (1 << 20), 0x5A);
  EXPECT_TRUE(stage->isErrorReply(bulk.data(), static_cast<int64_t>(bulk.size()), false));
}

// Neither a carriage return nor a space before the line end may become part of a word or a word of
// its own.
TEST_F(StageTest, CapabilitiesAreTheWordsOfTheAnswer) {
  for (const char* reply :
       {"UPLOAD_STATS PLOSS\n", "UPLOAD_STATS PLOSS\r\n", "UPLOAD_STATS PLOSS \r\n"}) {
    SCOPED_TRACE(reply);
    StageHarness harness(StageType::Download);
    harness.socket->expectWrite("CAPABILITIES\n").reply(reply);
    auto stage = std::make_shared<GreetingStage>(harness);
    ASSERT_FALSE(stage->connect().isError());
    EXPECT_EQ((std::set<std::string>{"UPLOAD_STATS", "PLOSS"}), stage->queryCapabilities());
  }
}

// A failed exchange gives the same empty set as an answer without words, and nothing is reported,
// so callers cannot tell the two apart.
TEST_F(StageTest, CapabilitiesOfAFailedExchangeAreEmpty) {
  harness_.socket->expectWrite("CAPABILITIES\n").failRead(Error::fromErrno(ECONNRESET));
  auto stage = connectedStage();
  EXPECT_TRUE(stage->queryCapabilities().empty());
  EXPECT_EQ(0u, harness_.listener->reportCount());
}

// After a failed open the stage holds no socket, so getSocket() is null and must be checked before
// use.
TEST_F(StageTest, AFailedConnectIsReportedAndReturned) {
  harness_.socket->setOpenResult(StatusResult::failure(Error::fromErrno(ECONNREFUSED)));
  auto stage = std::make_shared<GreetingStage>(harness_);
  Error error = stage->connect();
  EXPECT_EQ(Error(17, "Cannot open socket"), error);
  EXPECT_EQ(std::vector<Error>{error}, harness_.listener->failures());
  EXPECT_EQ(nullptr, stage->getSocket());
}

// The harness clock starts at 1000000, so an opening time of 1000250 shows that it was taken at
// connect() and not when the stage was made.
TEST_F(StageTest, AConnectionRecordsItsServerAndOpeningTime) {
  auto stats = std::make_shared<EngineStats::ThroughputStats>(harness_.threads);
  auto stage = std::make_shared<GreetingStage>(harness_, 3, false,
                                               std::weak_ptr<IProgressListener>(), stats);
  harness_.clock->advance(250);
  ASSERT_FALSE(stage->connect().isError());
  EXPECT_EQ(harness_.socket, stage->getSocket());
  EXPECT_EQ(11, stage->stats()->getServer().id);
  EXPECT_EQ(1000250, stage->stats()->getOpenedAt());
}

// On a latency stage an error with a code other than 0 goes to the log, printed there with code 0,
// and not to the listener. An error with code 0 is still reported.
TEST_F(StageTest, LatencyStagesOnlyLogTheirCodedErrors) {
  Testing::ScopedCaptureLogger logger;
  StageHarness harness(StageType::Latency);
  auto stage = std::make_shared<GreetingStage>(harness, 1);
  stage->reportError(1, "Cannot read: ");
  EXPECT_TRUE(harness.listener->failures().empty());
  EXPECT_TRUE(logger->contains("Error: [0] Cannot read: "));
  stage->reportError(0, "Latency test failed");
  EXPECT_EQ(std::vector<Error>{Error(0, "Latency test failed")}, harness.listener->failures());
}

TEST_F(StageTest, ReportErrorWithCauseKeepsTheMessageAndAttachesTheCause) {
  auto stage = std::make_shared<GreetingStage>(harness_);
  stage->reportErrorWithCause(3, "Cannot read: ", IoResult::failure(Error::fromErrno(ECONNRESET)));
  std::vector<Error> failures = harness_.listener->failures();
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ(Error(3, "Cannot read: "), failures[0]);
  // The comparison above ignores the cause, so it is checked on its own, and for null before it is
  // read.
  ASSERT_NE(nullptr, failures[0].cause());
  EXPECT_EQ(Error::fromErrno(ECONNRESET), *failures[0].cause());
}

// Progress reaches the listener at most once per interval (1/60 s by default)
// unless forced, and never without new bytes or without the clock moving.
TEST_F(StageTest, ProgressIsThrottledToTheInterval) {
  auto stage = std::make_shared<GreetingStage>(harness_);
  const uint64_t interval = harness_.host->getSuiteConfig().getProgressIntervalMicros();
  // One second is 1000000 microseconds, and 1000000 / 60 rounded down is 16666.
  ASSERT_EQ(16666u, interval);
  auto reports = [&] { return harness_.listener->progress().size(); };

  stage->addBytes(100);
  stage->onProgress(false);  // first report: far from the last (none)
  EXPECT_EQ(1u, reports());

  // One microsecond short of the interval: the report is held back, but its 100 bytes stay
  // pending.
  harness_.clock->advance(interval - 1);
  stage->addBytes(100);
  stage->onProgress(false);
  EXPECT_EQ(1u, reports());
  // The interval is now exactly reached, which is enough. No bytes are added here, so the second
  // report is made of those held back.
  harness_.clock->advance(1);
  stage->onProgress(false);
  EXPECT_EQ(2u, reports());

  // Forced: at once, but only with bytes pending and the clock moved on.
  stage->onProgress(true);
  EXPECT_EQ(2u, reports());  // nothing pending
  stage->addBytes(10);
  stage->onProgress(true);
  EXPECT_EQ(2u, reports());  // the clock has not moved since the last report
  // The 10 bytes refused a moment ago were kept as well, and go out as soon as the clock has moved
  // by one.
  harness_.clock->advance(1);
  stage->onProgress(true);
  EXPECT_EQ(3u, reports());
  // The calculator's first call only starts its clock: 100 + 10 bytes counted.
  EXPECT_EQ(110u, harness_.listener->progress().back().bytes);
}

// A transfer connection whose hand-overs the test drives, with the gauge of
// its kernel's counts on a socket of the test's.
class HandOverStage : public Stage {
 public:
  // The kernel socket goes straight to the gauge. The stage itself is never connected in these
  // tests, so the counts come only from what the test sets.
  HandOverStage(StageHarness& harness, std::shared_ptr<ThroughputCalculator> calculator,
                DeliveryGauge::Direction direction, const std::shared_ptr<DeliveryGauges>& gauges,
                const std::shared_ptr<ISocket>& kernel)
      : Stage(harness.host, harness.stageConfig, nullptr, harness.resolver(), std::move(calculator),
              std::weak_ptr<IProgressListener>(), 0, 0, false) {
    gauge_ = std::make_shared<DeliveryGauge>(direction);
    setDeliveryGauges(gauges);
    gauge_->start(kernel);
  }
  void run() override {}
  uint32_t getErrorCode() const override { return 3; }
  // The connection moved `bytes` more (read them, or had them acknowledged) and hands them over.
  void handOver(uint64_t bytes) {
    unreportedBytes_ += bytes;
    // Forced, so that the interval does not hold the bytes back.
    onProgress(true);
  }
};

// The calculator of a stage whose samples add what its connections' kernels
// carried beyond their counts, as the threaded stage makes it.
std::shared_ptr<ThroughputCalculator> gaugedCalculator(
    StageHarness& harness, const std::shared_ptr<DeliveryGauges>& gauges) {
  auto calculator = harness.calculator();
  // The first function tells a sample how many bytes to add, the second marks the moment from
  // which they count. Both hold the gauges by shared_ptr, which keeps them alive as long as the
  // calculator has the functions.
  calculator->setUncountedSource([gauges] { return gauges->uncounted(); },
                                 [gauges] { gauges->markClockStart(); });
  return calculator;
}

// A download connection whose kernel received exactly what it read: a sample
// taken as the bytes are handed over counts them once.
TEST(StageHandOverTest, ASampleCountsAHandOverOnce) {
  StageHarness harness;
  // One second, so the advance of 1000000 microseconds below spans the whole stage.
  harness.stageConfig.testDurationSeconds = 1;
  auto gauges = std::make_shared<DeliveryGauges>();
  auto calculator = gaugedCalculator(harness, gauges);
  // The kernel's counter, captured by reference: the test raises it before each hand-over, as
  // bytes reach the kernel before the stage can read them.
  int64_t received = 0;
  auto kernel = std::make_shared<ScriptedSocket>();
  kernel->setTcpCounters([&received] {
    TcpCounters counters;
    counters.receivedInOrder = received;
    // Keeps the segment count in step with the bytes: 1000 bytes give 0 + 1 = 1 segment, 1001000
    // give 691 + 1 = 692.
    counters.segmentsReceived = received / 1448 + 1;
    counters.outOfOrderSegments = 0;
    counters.segmentSize = 1448;
    return counters;
  });
  auto stage = std::make_shared<HandOverStage>(harness, calculator,
                                               DeliveryGauge::Direction::Download, gauges, kernel);
  received = 1000;
  stage->handOver(1000);  // starts the calculator's clock
  harness.clock->advance(1000000);
  received += 1000000;
  // The stage's whole duration: the count takes the stage's one sample and
  // makes the reading final.
  stage->handOver(1000000);
  const Reading reading = calculator->getReading();
  ASSERT_EQ(reading.samples.size(), 1u);
  // The first 1000 bytes only start the clock. The next 1000000 appear both in the kernel's
  // counter and in the hand-over; adding the two would give 2000000.
  EXPECT_EQ(reading.samples[0].bytes, 1000000u);
  EXPECT_EQ(reading.bytes, 1000000u);
}

// Two upload connections warm up together; the first hand-over starts the
// clock. What the other connection's server acknowledged before that came
// before the clock: it is neither counted nor added to a sample.
TEST(StageHandOverTest, WhatArrivedBeforeTheClockIsNotCounted) {
  StageHarness harness;
  auto gauges = std::make_shared<DeliveryGauges>();
  auto calculator = gaugedCalculator(harness, gauges);
  int64_t acknowledged[2] = {0, 0};
  std::shared_ptr<HandOverStage> stages[2];
  std::shared_ptr<ScriptedSocket> kernels[2];
  for (int i = 0; i < 2; ++i) {
    auto kernel = kernels[i] = std::make_shared<ScriptedSocket>();
    // The array is captured by reference and the index by value, so each connection reads its own
    // entry as it stands when asked.
    kernel->setTcpCounters([&acknowledged, i] {
      TcpCounters counters;
      counters.acknowledged = acknowledged[i];
      counters.selectivelyAcknowledged = 0;
      return counters;
    });
    stages[i] = std::make_shared<HandOverStage>(harness, calculator,
                                                DeliveryGauge::Direction::Upload, gauges, kernel);
  }
  acknowledged[0] = 200000;
  acknowledged[1] = 300000;
  stages[0]->handOver(200000);  // starts the clock; the first count is never counted
  // The 300000 bytes already acknowledged on the second connection became its starting point when
  // the clock started, so they do not show up here.
  EXPECT_EQ(gauges->uncounted(), 0u);
  harness.clock->advance(500000);
  acknowledged[1] += 100000;
  EXPECT_EQ(gauges->uncounted(), 100000u);  // what arrived since the clock started

  harness.clock->advance(500000);
  acknowledged[1] += 400000;
  // Of these 800000 bytes, 300000 came before the clock and 100000 + 400000 after it, so the count
  // rises by 500000 only.
  stages[1]->handOver(800000);
  EXPECT_EQ(calculator->getReading().bytes, 500000u);
  acknowledged[0] += 250000;
  // The other stage reported at this same clock time, yet this hand-over counts: the rule that the
  // clock must have moved looks at the stage's own last report. 500000 + 250000 makes 750000.
  stages[0]->handOver(250000);
  EXPECT_EQ(calculator->getReading().bytes, 750000u);
  // Each acknowledged byte has now been handed over or lies before the clock, so nothing is left
  // to add.
  EXPECT_EQ(gauges->uncounted(), 0u);
}

// A report that the calculator does not count leaves no sample either. The sample therefore holds
// 700 bytes and not 1200, and its time of 100000 runs from the clock's start.
TEST_F(StageTest, ACountedReportBecomesAConnectionSample) {
  auto stats = std::make_shared<EngineStats::ThroughputStats>(harness_.threads);
  auto stage = std::make_shared<GreetingStage>(harness_, 3, false,
                                               std::weak_ptr<IProgressListener>(), stats);
  stage->addBytes(500);
  stage->onProgress(true);  // starts the calculator's clock: not counted
  EXPECT_TRUE(stage->stats()->getSamples().empty());
  harness_.clock->advance(100000);
  stage->addBytes(700);
  stage->onProgress(false);
  auto samples = stage->stats()->getSamples();
  ASSERT_EQ(1u, samples.size());
  EXPECT_EQ(700u, samples[0].bytes);
  EXPECT_EQ(100000u, samples[0].time);
}

TEST_F(StageTest, AClockRegressionIsReportedBeforeItsProgress) {
  auto stage = std::make_shared<GreetingStage>(harness_);
  stage->addBytes(1);
  stage->onProgress(true);
  harness_.clock->advance(50000);
  stage->addBytes(1);
  stage->onProgress(true);
  // Sets the clock from 1050000 back to 1010000. The notice has to come first, so that a listener
  // knows of the jump before it sees progress with an earlier time; the progress itself is still
  // delivered.
  harness_.clock->setMonotonic(1010000);
  stage->addBytes(1);
  stage->onProgress(true);
  EXPECT_EQ((std::vector<std::string>{"progress", "progress", "timestamp", "progress"}),
            harness_.listener->order());
  EXPECT_EQ(1u, harness_.listener->notices().size());
}

TEST_F(StageTest, CompleteReportsTheCalculatorsReading) {
  auto stage = std::make_shared<GreetingStage>(harness_);
  stage->complete();
  ASSERT_EQ(1u, harness_.listener->completions().size());
  EXPECT_EQ(StageType::Download, harness_.listener->completions()[0].stageType);
}

// Teardown closes the socket once, stamps the closing time and silences each way of reporting
// tried below.
TEST_F(StageTest, NothingIsReportedAfterTeardown) {
  auto stats = std::make_shared<EngineStats::ThroughputStats>(harness_.threads);
  auto stage = std::make_shared<GreetingStage>(harness_, 3, false,
                                               std::weak_ptr<IProgressListener>(), stats);
  ASSERT_FALSE(stage->connect().isError());
  harness_.clock->advance(40);
  stage->teardown();
  EXPECT_EQ(1, harness_.socket->closeCount());
  EXPECT_EQ(1000040, stage->stats()->getClosedAt());
  EXPECT_FALSE(stage->isActive());
  EXPECT_FALSE(stage->isRunning());

  // With the clock well past the interval and bytes pending, only the teardown can be the reason
  // that no progress arrives.
  harness_.clock->advance(100000);
  stage->addBytes(100);
  stage->onProgress(true);
  stage->complete();
  stage->reportError(3, "Cannot read: ");
  stage->onError(Error(0, "late"));
  EXPECT_EQ(0u, harness_.listener->reportCount());
  EXPECT_EQ(harness_.socket, stage->getSocket());  // kept, closed
}

// The failure that the close causes on the stage thread must find the stage done.
TEST_F(StageTest, TeardownMarksTheStageDoneBeforeItCloses) {
  // Runs the hook before the real close, so that the test sees the stage in the state in which a
  // reader woken by the close would find it.
  struct WatchedSocket : ScriptedSocket {
    std::function<void()> onClose;
    void close() override {
      if (onClose) onClose();
      ScriptedSocket::close();
    }
  };
  auto watched = std::make_shared<WatchedSocket>();
  // Has to be swapped in before connect(), which takes its socket from the harness.
  harness_.socket = watched;
  auto stage = std::make_shared<GreetingStage>(harness_);
  ASSERT_FALSE(stage->connect().isError());
  // Starts as true, so a close that never reaches the hook fails the test too.
  bool activeAtClose = true;
  watched->onClose = [&] { activeAtClose = stage->isActive(); };
  stage->teardown();
  EXPECT_FALSE(activeAtClose);
  // The hook refers to locals of this test, while the harness keeps the socket beyond its end; a
  // later close would otherwise touch variables that are gone.
  watched->onClose = nullptr;
}

// Cancelling makes isActive() false just as teardown does, yet complete() still reports.
// isActive() is therefore no test for whether reports get through.
TEST_F(StageTest, CancelStopsTheLoopsButReportsGoOn) {
  auto stage = std::make_shared<GreetingStage>(harness_);
  EXPECT_TRUE(stage->isRunning());
  stage->cancel();
  EXPECT_FALSE(stage->isRunning());
  EXPECT_FALSE(stage->isActive());
  stage->complete();
  EXPECT_EQ(1u, harness_.listener->completions().size());
}

TEST_F(StageTest, ReportsGoToTheGivenListenerAndNeverAroundIt) {
  auto own = std::make_shared<Testing::RecordingListener>();
  auto stage = std::make_shared<GreetingStage>(harness_, 3, false, own);
  stage->complete();
  EXPECT_EQ(1u, own->completions().size());
  EXPECT_EQ(0u, harness_.listener->reportCount());

  // The stage holds the listener weakly, so this drops the last owner.
  own.reset();  // the runner is gone: its connection must not report to the suite instead
  stage->complete();
  stage->reportError(3, "Cannot read: ");
  EXPECT_EQ(0u, harness_.listener->reportCount());
}

// A stage thread blocked in the greeting's read: teardown from the runner's thread
// ends the read at once, and the failure it causes reaches nobody.
TEST(StageTeardownIntegration, ABlockedReadEndsAtOnceAndReportsNothing) {
  StageHarness harness;
  harness.socket->expectWrite("HI\n").blockUntilClosed();
  auto stage = std::make_shared<GreetingStage>(harness);
  std::shared_ptr<IThread> thread = startThread(*harness.threads, stage);
  ASSERT_TRUE(thread->started());
  // Without this wait the teardown could come before the read has begun, and the test would not
  // show that a blocked read is woken.
  ASSERT_TRUE(harness.socket->waitUntilBlocked());
  stage->teardown();
  // The listener is checked only after the thread has ended, when a late report could no longer
  // slip in behind the check.
  thread->join();
  EXPECT_EQ(0u, harness.listener->reportCount());
  // Shows that the greeting was written and the blocking read was reached, so the silence does not
  // come from a run that stopped early.
  EXPECT_EQ(0u, harness.socket->remainingSteps());
}

}  // namespace
}  // namespace Quarn
