/*
 * Checks the codec that turns a command into a wire line and back, together with its byte escaping
 * and the pool that supplies random bytes. In AES mode encoding drops the command's line feed,
 * encrypts under a fresh IV, puts the IV in front, escapes the whole and ends it with a line feed;
 * decoding runs the other way. Without AES, letters are rotated or sent as they are. A codec fixes
 * its key from the first IV it sends or receives, so the order of calls within a test matters.
 */
#include "engine/protocol/CommandEncryptor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/protocol/RandomBytePool.h"
#include "platform/posix/Threads.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/LockOrderRecorder.h"
#include "support/platform/ManualThreadFactory.h"
#include "tachymark/BuildSettings.h"

namespace Quarn {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes keyMask() {
  Bytes mask;
  const std::string hex = BuildSettings::kKeyMaskHex;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    mask.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return mask;
}

// Rebuilds the key independently of the codec: the IV is repeated over 32 bytes and XORed with the
// mask, so key[16] is iv[0] ^ mask[16]. The IV must not be empty, since its size is the divisor,
// and the mask needs at least 32 bytes.
Bytes expectedKey(const Bytes& iv) {
  const Bytes mask = keyMask();
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = iv[i % iv.size()] ^ mask[i];
  return key;
}

// Codecs made in one test share the encryptor and thread factory but keep their own keys and
// modes, so two of them can play client and server.
class CommandEncryptorTest : public ::testing::Test {
 protected:
  std::shared_ptr<CommandEncryptor> makeCodec(uint32_t seed, bool aes, uint8_t shift = 0) {
    auto codec = std::make_shared<CommandEncryptor>(aes_, threads_, seed);
    codec->configure(aes, shift);
    return codec;
  }

  std::shared_ptr<Testing::ManualThreadFactory> threads_ =
      std::make_shared<Testing::ManualThreadFactory>();
  std::shared_ptr<AESEncryptor> aes_ = std::make_shared<AESEncryptor>();
};

TEST(CommandEscapeTest, EscapeTable) {
  struct Case {
    Bytes in;
    Bytes out;
  };
  // Five values are escaped: 00, 0A, 0D, 16 and EF become EF followed by the value plus one, so 0A
  // is sent as EF 0B. The last row holds bytes that look like escaped values; they pass unchanged
  // because no marker stands before them.
  const Case cases[] = {
      {{}, {0x0A}},
      {{0x41, 0x0A, 0xEF, 0x00}, {0x41, 0xEF, 0x0B, 0xEF, 0xF0, 0xEF, 0x01, 0x0A}},
      {{0x0D, 0x16}, {0xEF, 0x0E, 0xEF, 0x17, 0x0A}},
      {{0x01, 0x0B, 0x0E, 0x17, 0xF0, 0xEE, 0xFF},
       {0x01, 0x0B, 0x0E, 0x17, 0xF0, 0xEE, 0xFF, 0x0A}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandEncryptor::escape(c.in.data(), c.in.size()), c.out);
  }
}

TEST(CommandEscapeTest, UnescapeTable) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
  };
  // The byte after a marker is reduced by one whatever it is, so EF 00 wraps to FF and EF 0A
  // becomes 09. That line feed then belongs to the escape and no longer counts as the line's end,
  // which is why the rows with a marker before 0A yield a byte for it.
  const Case cases[] = {
      {"example", {0x41, 0xEF, 0x0B, 0xEF, 0xF0, 0xEF, 0x01, 0x0A}, {0x41, 0x0A, 0xEF, 0x00}},
      {"empty", {}, {}},
      {"only the final line feed", {0x0A}, {}},
      {"no final line feed", {0x41, 0x42}, {0x41, 0x42}},
      {"inner line feed kept", {0x41, 0x0A, 0x42, 0x0A}, {0x41, 0x0A, 0x42}},
      {"only the last line feed dropped", {0x0A, 0x0A}, {0x0A}},
      {"marker wraps modulo 256", {0xEF, 0x00}, {0xFF}},
      {"lone marker at the end", {0x41, 0xEF}, {0x41}},
      {"only a lone marker", {0xEF}, {}},
      {"marker takes the line feed after it", {0x41, 0xEF, 0x0A}, {0x41, 0x09}},
      {"two markers", {0xEF, 0xEF, 0x0A}, {0xEE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = c.in;
    CommandEncryptor::unescape(bytes);
    EXPECT_EQ(bytes, c.out);
  }
}

TEST(CommandEscapeTest, EveryByteRoundTripsAndTheOnlyLineFeedIsLast) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  Bytes line = CommandEncryptor::escape(all.data(), all.size());
  // The bound leaves out the last byte, the one place where a line feed is allowed. EF is not in
  // the list because it appears as the marker.
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    EXPECT_TRUE(line[i] != 0x00 && line[i] != 0x0A && line[i] != 0x0D && line[i] != 0x16)
        << "byte " << i;
  }
  EXPECT_EQ(line.back(), 0x0A);
  CommandEncryptor::unescape(line);
  EXPECT_EQ(line, all);
}

TEST(RandomBytePoolTest, FillsWithNonZeroBytesReproduciblyFromTheSeed) {
  auto threads = std::make_shared<Testing::ManualThreadFactory>();
  RandomBytePool a(4096, 42, threads), b(4096, 42, threads), c(4096, 43, threads);
  const uint8_t* whole = a.take(4096);
  ASSERT_NE(whole, nullptr);
  std::vector<int> seen(256, 0);
  for (size_t i = 0; i < 4096; ++i) ++seen[whole[i]];
  EXPECT_EQ(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  EXPECT_GT(seen[255], 0);
  // A request for the whole pool has one possible start, so these comparisons see the contents and
  // not a random position.
  EXPECT_EQ(a.takeCopy(4096), b.takeCopy(4096));
  EXPECT_NE(a.takeCopy(4096), c.takeCopy(4096));
}

TEST(RandomBytePoolTest, WindowsStayInsideThePoolFromThePoolAndFromACursor) {
  auto recorder = std::make_shared<Testing::LockOrderRecorder>(
      std::make_shared<Testing::ManualThreadFactory>());
  RandomBytePool pool(64, 1, recorder);
  RandomBytePool::Cursor cursor = pool.cursor();
  // Taking all 64 bytes yields the pool's first address, the base for the range checks below.
  const uint8_t* start = pool.take(64);
  for (bool fromCursor : {false, true}) {
    SCOPED_TRACE(fromCursor ? "cursor" : "pool");
    bool moved = false;
    for (int i = 0; i < 200; ++i) {
      const uint8_t* window = nullptr;
      std::set<int> locks =
          recorder->locksTakenBy([&] { window = fromCursor ? cursor.take(16) : pool.take(16); });
      // The upload takes a window per write: its cursor never takes the pool's lock.
      EXPECT_EQ(locks.empty(), fromCursor);
      ASSERT_NE(window, nullptr);
      EXPECT_GE(window, start);
      EXPECT_LE(window + 16, start + 64);
      moved = moved || window != start;
    }
    // A 16-byte window has 49 possible starts in 64 bytes, so 200 draws that all sat at the first
    // would mean the position does not vary.
    EXPECT_TRUE(moved);
  }
}

TEST(RandomBytePoolTest, RequestsThatCannotBeMetGiveNothingAndLog) {
  auto threads = std::make_shared<Testing::ManualThreadFactory>();
  RandomBytePool pool(CommandEncryptor::kPoolSize, 9, threads);
  RandomBytePool::Cursor cursor = pool.cursor();
  for (bool fromCursor : {false, true}) {
    SCOPED_TRACE(fromCursor ? "cursor" : "pool");
    // A new capture for each pass keeps the count at two lines: the request for exactly 1024 bytes
    // succeeds silently, 1025 logs a warning and 0 logs an info line.
    Testing::ScopedCaptureLogger log;
    auto take = [&](size_t n) { return fromCursor ? cursor.take(n) : pool.take(n); };
    EXPECT_NE(take(1024), nullptr);
    EXPECT_EQ(take(1025), nullptr);
    EXPECT_EQ(take(0), nullptr);
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, LogWarning);
    EXPECT_EQ(lines[0].message,
              "Buffer is too small to fulfill request - requested 1025, have 1024");
    EXPECT_EQ(lines[1].level, LogInfo);
    EXPECT_EQ(lines[1].message, "Unprocessable request for 0 bytes from buffer");
  }
  EXPECT_TRUE(pool.takeCopy(0).empty());
}

TEST_F(CommandEncryptorTest, RotationShiftsLettersOnlyAndDecodesBack) {
  struct Case {
    uint8_t shift;
    const char* command;
    const char* wire;
  };
  // Letters wrap within their own case, so with shift 1 Z becomes A and z becomes a; digits,
  // spaces and the line feed stay. Unlike AES mode, decoding here keeps the line feed.
  const Case cases[] = {
      {3, "PING 1718000000123\n", "SLQJ 1718000000123\n"},
      {3, "download 25000000\n", "grzqordg 25000000\n"},
      {1, "Zz 9\n", "Aa 9\n"},
      {0, "PING 12\n", "PING 12\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto codec = makeCodec(5, false, c.shift);
    EXPECT_EQ(textOf(codec->encode(c.command)), c.wire);
    EXPECT_EQ(codec->decode(std::string(c.wire)), c.command);
  }
}

TEST_F(CommandEncryptorTest, AesFlagWithoutEncryptorSendsPlainText) {
  auto codec = std::make_shared<CommandEncryptor>(nullptr, threads_, 1);
  codec->configure(true, 0);
  EXPECT_EQ(textOf(codec->encode("HI\n")), "HI\n");
  EXPECT_EQ(codec->decode(std::string("HELLO 2.11\n")), "HELLO 2.11\n");
  // Supplying the encryptor later is enough: the AES flag set earlier takes effect without another
  // configure call.
  codec->setEncryptor(aes_);
  EXPECT_NE(textOf(codec->encode("HI\n")), "HI\n");
}

// The wire form, checked from outside the codec: unescape, read the IV, decrypt with
// the key a server derives from that IV and the mask, find the command and its pad.
TEST_F(CommandEncryptorTest, AesLinesHaveTheWireFormAndRoundTrip) {
  AESEncryptor cipher;
  int padded = 0, unpadded = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    auto client = makeCodec(seed, true);
    auto server = makeCodec(seed * 7919u, true);
    Bytes firstIv;
    // The step runs from 1 to 5 with the seed, so seeds divisible by 5 try every length from 1 to
    // 60.
    for (size_t n = 1; n <= 60; n += (seed % 5) + 1) {
      std::string command(n, 'A');
      for (size_t i = 0; i < n; ++i) command[i] = static_cast<char>('A' + (seed + i * 3) % 26);
      if (n > 2) command[1] = ' ';
      SCOPED_TRACE(testing::Message() << "seed " << seed << " length " << n);

      const Bytes line = client->encode(command + "\n");
      ASSERT_FALSE(line.empty());
      EXPECT_EQ(line.back(), '\n');
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

      Bytes raw = line;
      CommandEncryptor::unescape(raw);
      ASSERT_GE(raw.size(), 16 + n);
      const Bytes iv(raw.begin(), raw.begin() + 16);
      // Each line carries its own IV for the cipher, but the key stays tied to the first one.
      // Decrypting a later line therefore needs both: iv for the counter and firstIv for the key.
      if (firstIv.empty()) firstIv = iv;
      const std::string plain =
          cipher.encryptToText(raw.data() + 16, raw.size() - 16, iv, expectedKey(firstIv));
      ASSERT_EQ(plain.size(), raw.size() - 16);
      EXPECT_EQ(plain.substr(0, n), command);
      if (raw.size() == 16 + n) {
        ++unpadded;
      } else {
        ++padded;
        // What remains after the IV, the command and one EF separator is padding: with n = 5 and
        // 29 raw bytes, 29 - 16 - 5 - 1 leaves 7.
        const size_t pad = raw.size() - 16 - n - 1;
        EXPECT_GE(pad, 1u);
        EXPECT_LE(pad, 20u);
        EXPECT_EQ(static_cast<uint8_t>(plain[n]), 0xEF);
        EXPECT_EQ(plain.find('\0'), std::string::npos);
      }

      EXPECT_EQ(server->decode(textOf(line)), command);
      // The server took its key from the client's first line, so its reply can be read by the
      // client although the reply has a new IV.
      const Bytes reply = server->encode("OK " + command + "\n");
      EXPECT_EQ(client->decode(reply.data(), reply.size()), "OK " + command);
    }
  }
  // About one draw in 21 has no pad; both forms must have been seen.
  EXPECT_GT(padded, 0);
  EXPECT_GT(unpadded, 0);
}

TEST_F(CommandEncryptorTest, KeyComesFromTheFirstIvAndNeverChanges) {
  auto codec = makeCodec(77, true);
  const Bytes first = codec->encode("PING 1\n");
  const Bytes second = codec->encode("PING 2\n");
  Bytes a = first, b = second;
  CommandEncryptor::unescape(a);
  CommandEncryptor::unescape(b);
  const Bytes ivA(a.begin(), a.begin() + 16), ivB(b.begin(), b.begin() + 16);
  EXPECT_NE(ivA, ivB);
  // Asking with the second IV, or with one that was never sent, still returns the key of the
  // first.
  EXPECT_EQ(codec->getKey(ivB), expectedKey(ivA));
  EXPECT_EQ(codec->getKey(Bytes(16, 0x55)), expectedKey(ivA));
}

TEST_F(CommandEncryptorTest, DecodeDerivesTheKeyFromAReceivedIv) {
  auto client = makeCodec(3, true);
  const Bytes line = client->encode("GETIP\n");
  Bytes raw = line;
  CommandEncryptor::unescape(raw);
  auto server = makeCodec(4, true);
  EXPECT_EQ(server->decode(line.data(), line.size()), "GETIP");
  EXPECT_EQ(server->getKey(Bytes(16, 1)), expectedKey(Bytes(raw.begin(), raw.begin() + 16)));
}

TEST_F(CommandEncryptorTest, LineOfOnlyAnIvDecodesEmptyButFixesTheKey) {
  auto codec = makeCodec(11, true);
  const Bytes iv(16, 0x31);
  // 0x31 needs no escape, so the line is the 16 IV bytes and a line feed, with no ciphertext
  // behind them.
  const Bytes line = CommandEncryptor::escape(iv.data(), iv.size());
  EXPECT_EQ(codec->decode(line.data(), line.size()), "");
  EXPECT_EQ(codec->getKey(Bytes(16, 0x42)), expectedKey(iv));
  EXPECT_EQ(codec->decode(nullptr, 0), "");
}

TEST_F(CommandEncryptorTest, FifteenByteLineLeavesTheKeyUnderived) {
  auto codec = makeCodec(12, true);
  const Bytes fifteen(15, 0x31);
  const Bytes line = CommandEncryptor::escape(fifteen.data(), fifteen.size());
  EXPECT_EQ(codec->decode(line.data(), line.size()), "");
  const Bytes iv(16, 0x42);
  // One byte short of an IV, the line above must not fix a key; this later IV can still do so.
  EXPECT_EQ(codec->getKey(iv), expectedKey(iv));
}

TEST_F(CommandEncryptorTest, EmptyIvDerivesNoKey) {
  auto codec = makeCodec(13, true);
  EXPECT_TRUE(codec->getKey({}).empty());
  const Bytes iv(16, 0x07);
  EXPECT_EQ(codec->getKey(iv), expectedKey(iv));
}

TEST_F(CommandEncryptorTest, UnframedAesOutputIsNotEscaped) {
  auto client = makeCodec(21, true);
  auto server = makeCodec(22, true);
  // Passing false leaves out the escaping and the final line feed. The decoder needs the same
  // flag, or it would alter raw bytes that happen to equal EF or a closing 0A.
  const Bytes raw = client->encode("CAPABILITIES\n", false);
  ASSERT_GE(raw.size(), 16u + 12u);
  EXPECT_EQ(server->decode(raw.data(), raw.size(), false), "CAPABILITIES");
}

TEST_F(CommandEncryptorTest, ModesSwitchOffAtRunTime) {
  auto codec = makeCodec(31, true, 4);
  EXPECT_TRUE(codec->isAesEnabled());
  codec->setAesEnabled(false);
  EXPECT_EQ(textOf(codec->encode("HI\n")), "LM\n");
  codec->setRotationShift(0);
  EXPECT_EQ(textOf(codec->encode("HI\n")), "HI\n");
  EXPECT_EQ(codec->getEncryptor(), aes_);
}

// Real threads: encoders race a thread that switches the modes off, the way a
// rejected greeting does on one connection while others send.
TEST(CommandEncryptorIntegrationTest, ConcurrentEncodeWhileModesChange) {
  auto threads = std::make_shared<Posix::ThreadFactory>();
  auto codec = std::make_shared<CommandEncryptor>(std::make_shared<AESEncryptor>(), threads, 99);
  codec->configure(true, 2);
  std::atomic<bool> stop{false};
  std::atomic<int> plain{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      while (!stop) {
        const Bytes line = codec->encode("PING 5\n");
        if (line == bytesOf("PING 5\n")) ++plain;
        EXPECT_FALSE(line.empty());
      }
    });
  }
  for (int i = 0; i < 200; ++i) codec->encode("HI\n");
  // Between these two calls a sender may emit rotated text such as "RKPI 5", which is not counted.
  // Waiting for ten plain lines before stopping shows that the senders see both changes.
  codec->setAesEnabled(false);
  codec->setRotationShift(0);
  while (plain.load() < 10) std::this_thread::yield();
  stop = true;
  // The senders hold references to locals of this test, so they must finish before it returns.
  for (auto& s : senders) s.join();
}

}  // namespace
}  // namespace Quarn
