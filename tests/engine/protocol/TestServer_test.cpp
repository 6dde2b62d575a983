// The test server itself, spoken to over raw loopback sockets: every later
// engine and end-to-end test relies on what these hold.
#include "support/platform/TestServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/protocol/AESEncryptor.h"
#include "engine/protocol/CommandEncryptor.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"
#include "support/platform/LoopbackClient.h"

namespace Quarn::Testing {
namespace {

using Transport = LoopbackClient::Transport;

// This is what a server started without version options answers. The number before the brackets is
// the first two parts of the full version: 2.11.3 gives 2.11, as 3.1.4 gives 3.1 in the first test
// below.
const char* const kGreetingReply = "HELLO 2.11 (2.11.3) tachymark-test-server\n";

// Letters wrap within their own case, and digits, blanks and line feeds stay as they are: "z" at
// shift 3 becomes (25 + 3) % 26 = 2, a "c". The shift must not be negative, since the remainder
// could then be negative too. A rotated small letter is still small, so the second test cannot
// shift it again.
std::string rotate(const std::string& text, int shift) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + shift) % 26);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + shift) % 26);
  }
  return out;
}

// Only differences between two calls mean anything, as the clock is monotonic and not the time of
// day.
uint64_t nowMicros() {
  static Posix::SystemClock clock;
  return clock.monotonicNow();
}

// A server that must be running for the test to go on.
#define START_SERVER(name, ...)                           \
  TestServer name(std::vector<std::string>{__VA_ARGS__}); \
  ASSERT_TRUE(name.running()) << name.error()

// A connected client that has greeted the server with `greeting`.
std::unique_ptr<LoopbackClient> greeted(const TestServer& server,
                                        const std::string& greeting = "HI\n") {
  // The checks here are EXPECT and not ASSERT because ASSERT needs a function that returns void. A
  // failed greeting therefore marks the test as failed, but the caller still gets the client and
  // goes on with it.
  auto client = std::make_unique<LoopbackClient>(server.port());
  EXPECT_TRUE(client->connected()) << client->connectError();
  EXPECT_EQ(client->exchange(greeting), kGreetingReply);
  return client;
}

TEST(TestServerIntegration, GreetingAnnouncesVersionAndBuild) {
  START_SERVER(server, "--server-version", "3.1.4", "--server-build", "b77");
  // A greeting with an identifier must be answered exactly like one without.
  for (const char* greeting : {"HI\n", "HI 5B1A0C2E-0000-4000-8000-000000000001\n"}) {
    LoopbackClient client(server.port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.exchange(greeting), "HELLO 3.1 (3.1.4) b77\n") << greeting;
  }
}

TEST(TestServerIntegration, AnswersEachCommandOfThePlainProtocol) {
  START_SERVER(server);
  struct Case {
    const char* command;
    const char* reply;
  };
  // All cases run in this order over one connection, so an ERROR must leave it open and in step
  // for the next command. PLOSS follows INITPLOSS with no datagram between them, hence no packets,
  // no duplicates and -1 for the highest sequence number.
  const Case cases[] = {
      {"GETIP\n", "YOURIP 127.0.0.1\n"},
      {"PING 1234567\n", "PONG 1234567\n"},
      {"PING\n", "PONG\n"},
      {"CAPABILITIES\n", "CAPABILITIES UPLOAD_STATS INITPLOSS PLOSS\n"},
      {"INITPLOSS\n", "OK\n"},
      {"ME 12 12\n", "OK\n"},
      {"PLOSS\n", "PLOSS 0 0 -1\n"},
      {"BOGUS\n", "ERROR\n"},
      {"DOWNLOAD\n", "ERROR\n"},
      {"DOWNLOAD 12x\n", "ERROR\n"},
      {"UPLOAD -5 1 1\n", "ERROR\n"},
      {"UPLOAD_STATS 1000 16\n", "ERROR\n"},
      {"ME\n", "ERROR\n"},
  };
  auto client = greeted(server);
  for (const Case& c : cases) EXPECT_EQ(client->exchange(c.command), c.reply) << c.command;
}

TEST(TestServerIntegration, DownloadsExactlyTheBytesAskedInOrder) {
  START_SERVER(server);
  auto client = greeted(server);
  // Two requests queued ahead, as the download stage keeps them, then a probe.
  ASSERT_TRUE(client->send("DOWNLOAD 3000000\nDOWNLOAD 3000001\nDOWNLOAD 0\nPING 7\n"));
  // 3000000 + 3000001 + 0 bytes. One byte too many would turn up at the front of the PONG line,
  // and one too few would take the first byte of that line into the count.
  EXPECT_EQ(client->readBytes(6000001), 6000001u);
  EXPECT_EQ(client->readLine(), "PONG 7\n");
}

TEST(TestServerIntegration, UploadReadsThePayloadThatItsSizeAnnounces) {
  START_SERVER(server);
  auto client = greeted(server);
  // The second pass shows that the first was consumed to its last byte: anything left over would
  // be read as the start of the next command.
  for (int pass = 0; pass < 2; ++pass) {
    std::string command = "UPLOAD 250000 15000 16\n";
    // The announced size includes the command line itself. The command is 23 bytes long here, so
    // 249977 bytes of filler follow it.
    ASSERT_TRUE(client->send(command + std::string(250000 - command.size(), 'x')));
    // A search for the last match at or before position 0 finds the text only at the very start,
    // so this tests a prefix. What follows the byte count is left unchecked.
    EXPECT_EQ(client->readLine().rfind("OK 250000 ", 0), 0u) << pass;
  }
  // A size below the command's own length carries no payload.
  EXPECT_EQ(client->exchange("UPLOAD 5 15000 16\n").rfind("OK ", 0), 0u);
  // If the server had waited for payload after the 5-byte upload, it would have swallowed this
  // PING and no PONG would come.
  EXPECT_EQ(client->exchange("PING 1\n"), "PONG 1\n");
}

// One report line of an UPLOAD_STATS stream. The byte count includes the upload commands
// themselves, and the index goes on from the last one the client gave in its request.
struct StatsLine {
  uint64_t bytes = 0;
  uint64_t millis = 0;
  uint64_t index = 0;
};

// The whole line must match, line feed included, so a line cut short by a timeout or a close is
// refused. On refusal the caller's values stay as they were.
bool parseStats(const std::string& line, StatsLine& stats) {
  static const std::regex pattern(R"(\{"t":"u","b":(\d+),"e":(\d+),"i":(\d+)\}\n)");
  std::smatch match;
  if (!std::regex_match(line, match, pattern)) return false;
  stats.bytes = std::stoull(match[1]);
  stats.millis = std::stoull(match[2]);
  stats.index = std::stoull(match[3]);
  return true;
}

TEST(TestServerIntegration, UploadStatsReportTheTestsUploadAtTheInterval) {
  START_SERVER(server);
  // This upload is complete before the reports are asked for. Were the server to add up all
  // uploads, its 50000 bytes would show in the totals below.
  auto other = greeted(server, "HI other-test\n");
  std::string otherCommand = "UPLOAD 50000 15000 16\n";
  ASSERT_TRUE(other->send(otherCommand + std::string(50000 - otherCommand.size(), 'y')));
  ASSERT_EQ(other->readLine().rfind("OK", 0), 0u);

  auto stats = greeted(server, "HI stats-test\n");
  EXPECT_EQ(stats->exchange("UPLOAD_STATS 5000 20 0\n"), "OK\n");
  // The uploader is a second connection with the same identifier in its greeting. That identifier
  // is what ties its bytes to the report stream of the first.
  auto uploader = greeted(server, "HI stats-test\n");
  std::string command = "UPLOAD 200000 15000 16\n";
  ASSERT_TRUE(uploader->send(command + std::string(200000 - command.size(), 'x')));
  ASSERT_EQ(uploader->readLine().rfind("OK", 0), 0u);

  // The request gave 0 as the last index, so the first report is number 1. The loop accepts any
  // number of reports with smaller counts, but no gap or repeat in their numbers.
  uint64_t expectedIndex = 1;
  StatsLine line;
  do {
    std::string text = stats->readLine();
    ASSERT_TRUE(parseStats(text, line)) << text;
    EXPECT_EQ(line.index, expectedIndex++);
  } while (line.bytes < 200000);
  // The loop also ends on a count that is too high, so the exact total needs its own check.
  EXPECT_EQ(line.bytes, 200000u);  // the other test's upload is not counted
}

TEST(TestServerIntegration, UploadStatsCountAPassThatIsStillArriving) {
  START_SERVER(server);
  auto stats = greeted(server, "HI partial\n");
  EXPECT_EQ(stats->exchange("UPLOAD_STATS 5000 20 0\n"), "OK\n");
  auto uploader = greeted(server, "HI partial\n");
  // Half of the announced payload, and no more until the report shows it: a slow
  // link may never finish a pass within a stage.
  const std::string command = "UPLOAD 200000 15000 16\n";
  ASSERT_TRUE(uploader->send(command + std::string(100000, 'x')));
  StatsLine line;
  // The limit on reports ends the loop even if the count stops short of what was sent. The total
  // expected is 100023: 23 bytes of command and 100000 of filler.
  for (int reports = 0; reports < 200 && line.bytes < command.size() + 100000; ++reports) {
    const std::string text = stats->readLine();
    ASSERT_TRUE(parseStats(text, line)) << text;
  }
  EXPECT_EQ(line.bytes, command.size() + 100000);
}

TEST(TestServerIntegration, UploadStatsResumeAfterTheLastIndexGiven) {
  START_SERVER(server);
  auto stats = greeted(server, "HI resumed\n");
  // The third argument is the last index the client has seen, so 7 makes the next report number 8.
  EXPECT_EQ(stats->exchange("UPLOAD_STATS 1000 10 7\n"), "OK\n");
  StatsLine line;
  ASSERT_TRUE(parseStats(stats->readLine(), line));
  EXPECT_EQ(line.index, 8u);
  EXPECT_EQ(line.bytes, 0u);
  EXPECT_EQ(line.millis, 0u);  // no upload yet
}

// The report stream of a server whose count goes wrong, after a whole pass of
// 200000 bytes has arrived.
TEST(TestServerIntegration, ReportFaultsStopStickOrShrinkTheCount) {
  struct Case {
    const char* fault;
    uint64_t finalBytes;  // what the reports settle on; 0: no report after the first
  };
  // With 200000 bytes uploaded, "half" settles on 100000 and "quarter" on 50000. The two cases
  // with 0 have no count to settle on and are told apart in the loop below.
  const Case cases[] = {{"half", 100000}, {"quarter", 50000}, {"repeat", 0}, {"silent", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    START_SERVER(server, "--report-fault", c.fault);
    auto stats = greeted(server, "HI faulty\n");
    EXPECT_EQ(stats->exchange("UPLOAD_STATS 5000 20 0\n"), "OK\n");
    auto uploader = greeted(server, "HI faulty\n");
    const std::string command = "UPLOAD 200000 15000 16\n";
    ASSERT_TRUE(uploader->send(command + std::string(200000 - command.size(), 'x')));
    ASSERT_EQ(uploader->readLine().rfind("OK", 0), 0u);
    // Reports before the upload count nothing; the faults strike from the first that counts.
    std::string firstText;
    StatsLine first;
    // The stream was opened before the upload, so reports that count nothing may come first and
    // have to be read away. The text of the first one that counts is kept for the "repeat" case.
    do {
      firstText = stats->readLine();
      ASSERT_TRUE(parseStats(firstText, first)) << firstText;
    } while (first.bytes == 0);

    if (std::string(c.fault) == "silent") {
      // Open and quiet: several report intervals pass without a line.
      EXPECT_EQ(stats->readLine(200), "");
      continue;
    }
    StatsLine line;
    // Only the last of these reports is held to the final count, as earlier ones may have been
    // made while the upload was still arriving.
    for (int reports = 0; reports < 20; ++reports) {
      const std::string text = stats->readLine();
      ASSERT_TRUE(parseStats(text, line)) << text;
      if (c.finalBytes == 0) {
        // The whole text is compared, so under "repeat" the index stands still along with the
        // count.
        EXPECT_EQ(text, firstText);
      }
    }
    if (c.finalBytes != 0) {
      EXPECT_EQ(line.bytes, c.finalBytes);
    }
  }
}

TEST(TestServerIntegration, MalformedUploadStatsSendBrokenReportLines) {
  START_SERVER(server, "--malformed", "UPLOAD_STATS");
  auto stats = greeted(server);
  // The request itself is still answered properly, and only the report lines after it are broken.
  EXPECT_EQ(stats->exchange("UPLOAD_STATS 1000 10 0\n"), "OK\n");
  // The broken line still ends in a line feed, so the client receives it as a complete line and it
  // is the parsing that must fail.
  EXPECT_EQ(stats->readLine(), "{\"t\":\"u\",\"b\":\n");
}

TEST(TestServerIntegration, CountsLossDatagramsWithDuplicatesPerTest) {
  START_SERVER(server);
  auto control = greeted(server, "HI loss-test\n");
  EXPECT_EQ(control->exchange("INITPLOSS\n"), "OK\n");
  LoopbackClient udp(server.port(), Transport::Udp);
  ASSERT_TRUE(udp.connected());
  for (int sequence = 0; sequence < 10; ++sequence) {
    ASSERT_TRUE(udp.send("LOSS 42 " + std::to_string(sequence) + " loss-test\n"));
  }
  // Sequence 3 has been sent once already, so this one counts as received and as a duplicate.
  ASSERT_TRUE(udp.send("LOSS 42 3 loss-test\n"));
  ASSERT_TRUE(udp.send("LOSS 42 99 another-test\n"));
  // Datagrams and the control connection have no order between them, so a PLOSS sent at once could
  // overtake some. All 12 are awaited: ten in sequence, the duplicate, and the one of the other
  // test, which is logged as well.
  ASSERT_TRUE(server.waitForLog("udp", "LOSS", Testing::kEventWaitMillis, 12));
  // The values are packets received, duplicates among them, and the highest sequence number. 10 +
  // 1 gives 11, and the 99 sent for the other test does not raise the 9.
  EXPECT_EQ(control->exchange("PLOSS\n"), "PLOSS 11 1 9\n");
  // A second INITPLOSS clears the counts of the first.
  EXPECT_EQ(control->exchange("INITPLOSS\n"), "OK\n");
  EXPECT_EQ(control->exchange("PLOSS\n"), "PLOSS 0 0 -1\n");
}

TEST(TestServerIntegration, EchoesDatagramsThatCarryASendTime) {
  START_SERVER(server);
  LoopbackClient udp(server.port(), Transport::Udp);
  ASSERT_TRUE(udp.connected());
  ASSERT_TRUE(udp.send("LOSS 42 0 echo-test 777\n"));
  // The echo repeats the sequence number and the send time, then gives packets received, highest
  // sequence and duplicates. PLOSS has the last two the other way round. After sequences 0, 4 and
  // 4 the brackets hold [3 4 1].
  EXPECT_EQ(udp.readDatagram(), "RECV 0 777 [1 0 0]\n");
  ASSERT_TRUE(udp.send("LOSS 42 4 echo-test 778\n"));
  EXPECT_EQ(udp.readDatagram(), "RECV 4 778 [2 4 0]\n");
  ASSERT_TRUE(udp.send("LOSS 42 4 echo-test 779\n"));
  EXPECT_EQ(udp.readDatagram(), "RECV 4 779 [3 4 1]\n");
  // Without a test identifier the field stays empty between two blanks.
  ASSERT_TRUE(udp.send("LOSS 7 0  555\n"));
  EXPECT_EQ(udp.readDatagram(), "RECV 0 555 [1 0 0]\n");
  // No time, no echo; the next echo shows the datagram was counted all the same.
  ASSERT_TRUE(udp.send("LOSS 7 1 \n"));
  ASSERT_TRUE(udp.send("LOSS 7 2  556\n"));
  // Three received, though only two were echoed.
  EXPECT_EQ(udp.readDatagram(), "RECV 2 556 [3 2 0]\n");
}

TEST(TestServerIntegration, MeNamesTheClientWhenInitPlossIsRefused) {
  START_SERVER(server, "--error", "INITPLOSS");
  auto control = greeted(server, "HI me-test\n");
  EXPECT_EQ(control->exchange("INITPLOSS\n"), "ERROR\n");
  // ME gives the server the client's number without INITPLOSS. Datagrams that carry 5 then count
  // for this connection, and the one that carries 6 does not, although its test identifier is the
  // same.
  EXPECT_EQ(control->exchange("ME 5 5\n"), "OK\n");
  LoopbackClient udp(server.port(), Transport::Udp);
  for (int sequence = 0; sequence < 3; ++sequence) {
    ASSERT_TRUE(udp.send("LOSS 5 " + std::to_string(sequence) + " me-test\n"));
  }
  ASSERT_TRUE(udp.send("LOSS 6 0 me-test\n"));
  // The wait is for 4 datagrams and not 3, so that the one from the other client has surely been
  // handled before the counts are read.
  ASSERT_TRUE(server.waitForLog("udp", "LOSS", Testing::kEventWaitMillis, 4));
  EXPECT_EQ(control->exchange("PLOSS\n"), "PLOSS 3 0 2\n");
}

TEST(TestServerIntegration, LossOptionsShapeTheCounts) {
  START_SERVER(server, "--ploss-values", "1", "--udp-drop", "2");
  auto control = greeted(server, "HI drop-test\n");
  LoopbackClient udp(server.port(), Transport::Udp);
  for (int sequence = 0; sequence < 4; ++sequence) {
    ASSERT_TRUE(udp.send("LOSS 1 " + std::to_string(sequence) + " drop-test\n"));
  }
  // Dropped and counted datagrams are logged under different names. Waiting for two of each
  // accounts for all four before PLOSS is sent.
  ASSERT_TRUE(server.waitForLog("udp-dropped", "LOSS", Testing::kEventWaitMillis, 2));
  ASSERT_TRUE(server.waitForLog("udp", "LOSS", Testing::kEventWaitMillis, 2));
  // With one value asked for, the reply holds the received count alone.
  EXPECT_EQ(control->exchange("PLOSS\n"), "PLOSS 2\n");
}

TEST(TestServerIntegration, RotatedLinesAreAnsweredWithTheSameShift) {
  START_SERVER(server);
  // 1 and 25 are the smallest and largest shifts that change a letter. Each shift gets a fresh
  // connection, as the greeting settles the encoding.
  for (int shift : {1, 3, 25}) {
    LoopbackClient client(server.port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.exchange(rotate("HI rot-1\n", shift)), rotate(kGreetingReply, shift)) << shift;
    EXPECT_EQ(client.exchange(rotate("PING 5\n", shift)), rotate("PONG 5\n", shift)) << shift;
    // Once a rotated greeting is accepted, errors are rotated too, unlike the plain ERROR that
    // refuses a greeting.
    EXPECT_EQ(client.exchange(rotate("NOSUCH\n", shift)), rotate("ERROR\n", shift)) << shift;
  }
  EXPECT_TRUE(server.waitForLog("mode", "rotation 3"));
  // The log holds the decoded commands.
  EXPECT_EQ(server.commands()[0], "HI rot-1");
}

TEST(TestServerIntegration, RefusedEncodingsGetAPlainErrorAndTheNextGreetingIsAccepted) {
  START_SERVER(server, "--modes", "plain");
  LoopbackClient client(server.port());
  // The refusal is compared unrotated, and the plain greeting that follows goes over the same
  // connection, which must have stayed open.
  EXPECT_EQ(client.exchange(rotate("HI\n", 4)), "ERROR\n");
  EXPECT_EQ(client.exchange("HI\n"), kGreetingReply);
  EXPECT_EQ(client.exchange("PING 9\n"), "PONG 9\n");
}

TEST(TestServerIntegration, ErrorFaultAnswersTheNamedCommand) {
  {
    // Each server lives in its own block, so the first is gone before the second starts.
    START_SERVER(server, "--error", "PING");
    auto client = greeted(server);
    EXPECT_EQ(client->exchange("PING 1\n"), "ERROR\n");
    EXPECT_EQ(client->exchange("GETIP\n"), "YOURIP 127.0.0.1\n");
  }
  {
    // A refused greeting is plain in every encoding, as the client tests it undecoded.
    START_SERVER(server, "--error", "HI");
    LoopbackClient client(server.port());
    EXPECT_EQ(client.exchange(rotate("HI\n", 3)), "ERROR\n");
    EXPECT_EQ(client.exchange("HI\n"), "ERROR\n");
  }
}

TEST(TestServerIntegration, MalformedAndScriptedReplies) {
  // The doubled backslashes reach the server as the escapes \t and \x21, which it turns into a tab
  // and an exclamation mark. It also adds the line feed that the scripted texts lack.
  START_SERVER(server, "--malformed", "GETIP", "--reply", "CAPABILITIES=PLAIN ONLY", "--reply",
               "PING=A\\tB\\x21");
  auto client = greeted(server);
  EXPECT_EQ(client->exchange("GETIP\n"), "MALFORMED\n");
  EXPECT_EQ(client->exchange("CAPABILITIES\n"), "PLAIN ONLY\n");
  EXPECT_EQ(client->exchange("PING 3\n"), "A\tB!\n");
}

// Answers no PING asked for: they come with the address, before any ping.
TEST(TestServerIntegration, EarlyPongsFollowTheAddressReply) {
  START_SERVER(server, "--early-pongs", "3");
  auto client = greeted(server);
  EXPECT_EQ(client->exchange("GETIP\n"), "YOURIP 127.0.0.1\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->readLine(), "PONG\n") << i;
  // The number shows that this is the answer to the PING and not another early PONG, as those
  // carry none.
  EXPECT_EQ(client->exchange("PING 5\n"), "PONG 5\n");
}

TEST(TestServerIntegration, CloseAfterCountsFromTheNamedCommand) {
  START_SERVER(server, "--close-after", "100000", "--fault-on", "DOWNLOAD");
  auto client = greeted(server);
  ASSERT_TRUE(client->send("DOWNLOAD 1000000\n"));
  // The greeting's reply went out before the DOWNLOAD and is not counted, so exactly 100000 bytes
  // of data arrive before the close.
  EXPECT_EQ(client->readBytes(1000000), 100000u);
  EXPECT_TRUE(client->waitForClose());
  EXPECT_TRUE(server.waitForLog("fault-close"));
}

TEST(TestServerIntegration, CloseAfterWithoutACommandCountsFromTheStart) {
  START_SERVER(server, "--close-after", "5");
  // A plain client is used here because the greeting helper expects the full reply, and this one
  // ends after five bytes.
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.send("HI\n"));
  std::string received;
  EXPECT_EQ(client.readBytes(100, &received), 5u);
  EXPECT_EQ(received, "HELLO");
  EXPECT_TRUE(client.waitForClose());
}

TEST(TestServerIntegration, StallAndDelayHoldBackReplies) {
  START_SERVER(server, "--stall", "300", "--stall-after", "10", "--delay", "PING=300");
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.send("HI\n"));
  std::string received;
  uint64_t start = nowMicros();
  // The first 10 bytes are "HELLO 2.11", after which the stall sets in.
  ASSERT_EQ(client.readBytes(10, &received), 10u);
  EXPECT_EQ(client.readLine(), std::string(kGreetingReply).substr(10));
  // The clock was read after the send, so the stall of 300 ms may have begun a little earlier. The
  // bound of 250 ms leaves room for that.
  EXPECT_GE(nowMicros() - start, 250000u);  // the rest of the line waited for the stall
  start = nowMicros();
  EXPECT_EQ(client.exchange("PING 2\n"), "PONG 2\n");
  EXPECT_GE(nowMicros() - start, 250000u);
}

TEST(TestServerIntegration, FaultLimitBreaksOnlyTheFirstStream) {
  // A report stream cut once, as the metadata stage's reconnect needs it.
  START_SERVER(server, "--close-after", "40", "--fault-on", "UPLOAD_STATS", "--fault-limit", "1");
  auto first = greeted(server);
  ASSERT_TRUE(first->send("UPLOAD_STATS 1000 10 0\n"));
  // The 40 bytes include the "OK" line of 3. A first report with no upload takes 28, so the cut
  // falls inside the second report, 9 bytes in.
  EXPECT_EQ(first->readBytes(1000), 40u);
  EXPECT_TRUE(first->waitForClose());
  auto second = greeted(server);
  // The limit of one fault is used up, so this stream lasts. It asks to go on after index 3 and
  // starts at 4.
  EXPECT_EQ(second->exchange("UPLOAD_STATS 1000 10 3\n"), "OK\n");
  StatsLine line;
  ASSERT_TRUE(parseStats(second->readLine(), line));
  EXPECT_EQ(line.index, 4u);
}

TEST(TestServerIntegration, StallAfterReceivedHoldsTheUploadBack) {
  START_SERVER(server, "--stall", "300", "--stall-after-received", "100000");
  auto client = greeted(server);
  std::string command = "UPLOAD 400000 15000 16\n";
  // The clock starts before the send because the stall comes in the middle of the payload. The OK
  // can follow only once all 400000 bytes have been read.
  uint64_t start = nowMicros();
  ASSERT_TRUE(client->send(command + std::string(400000 - command.size(), 'x')));
  EXPECT_EQ(client->readLine().rfind("OK 400000 ", 0), 0u);
  EXPECT_GE(nowMicros() - start, 250000u);
  EXPECT_TRUE(server.waitForLog("stall"));
}

TEST(TestServerIntegration, FaultConnectionsLimitFaultsToTheirConnections) {
  START_SERVER(server, "--error", "PING", "--fault-connections", "2");
  // Connections are numbered from 1 in the order they are accepted. Each pass of the loop opens
  // one and closes it at its end, so only the second meets the fault.
  const char* expected[] = {"PONG 1\n", "ERROR\n", "PONG 1\n"};
  for (const char* reply : expected) {
    auto client = greeted(server);
    EXPECT_EQ(client->exchange("PING 1\n"), reply);
  }
}

TEST(TestServerIntegration, RefuseMakesEveryConnectFail) {
  START_SERVER(server, "--refuse");
  LoopbackClient client(server.port());
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(client.connectError(), ECONNREFUSED);
}

TEST(TestServerIntegration, ResetDropsTheChosenConnections) {
  START_SERVER(server, "--reset", "1");
  LoopbackClient first(server.port());
  ASSERT_TRUE(first.connected());  // the handshake completes before the server resets it
  EXPECT_TRUE(first.waitForClose());
  // The returned client is dropped at once. The checks inside the helper are what show that the
  // second connection is served normally.
  greeted(server);
  EXPECT_TRUE(server.waitForLog("reset", "127.0.0.1"));
}

TEST(TestServerIntegration, LogShowsConnectionsOpenAtOnce) {
  START_SERVER(server);
  {
    auto a = greeted(server, "HI a\n");
    auto b = greeted(server, "HI b\n");
    auto c = greeted(server, "HI c\n");
    EXPECT_EQ(server.maxOpenConnections(), 3);
  }
  // The server learns of the closes only after the block has ended. Without this wait it might
  // still hold old connections when the next one opens, and the highest number could become 4.
  ASSERT_TRUE(server.waitForLog("close", "", Testing::kEventWaitMillis, 3));
  auto d = greeted(server, "HI d\n");
  EXPECT_EQ(server.maxOpenConnections(), 3);
  // Each greeting is sent only after the one before it was answered, so the order in the log is
  // fixed.
  EXPECT_EQ(server.commands(), (std::vector<std::string>{"HI a", "HI b", "HI c", "HI d"}));
}

TEST(TestServerIntegration, EndsByItselfAfterItsTimeLimit) {
  START_SERVER(server, "--time-limit", "1");
  EXPECT_EQ(server.waitForExit(30000), 0);
  // The process has ended, so its log is complete and no waiting time is needed.
  EXPECT_TRUE(server.waitForLog("end", "time-limit", 0));
}

TEST(TestServerIntegration, RefusesABadCommandLine) {
  // Among these are a port above 65535, a reset of connection 0 where numbering starts at 1, a
  // mask shorter than 32 bytes, and an option without its value.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},      {"--listen", "10.0.0.1"}, {"--port", "70000"},   {"--modes", "tls"},
      {"--reset", "0"}, {"--key-mask", "abcd"},   {"--time-limit", "0"}, {"--error"},
  };
  for (const auto& arguments : cases) {
    // START_SERVER cannot be used here, as it demands a running server.
    TestServer server(arguments, false);
    EXPECT_FALSE(server.running()) << arguments[0];
  }
}

// A client codec with AES on, as every suite of the program starts.
std::shared_ptr<CommandEncryptor> aesCodec(uint32_t seed) {
  auto codec = std::make_shared<CommandEncryptor>(std::make_shared<AESEncryptor>(),
                                                  std::make_shared<Posix::ThreadFactory>(), seed);
  codec->configure(true, 0);
  return codec;
}

// The string is built from a range and not from a C string, so zero bytes in the encoded line
// survive.
std::string encoded(CommandEncryptor& codec, const std::string& command) {
  std::vector<uint8_t> wire = codec.encode(command);
  return std::string(wire.begin(), wire.end());
}

std::string exchangeEncoded(LoopbackClient& client, CommandEncryptor& codec,
                            const std::string& command) {
  // Rotated replies keep their line feed through decoding; AES ones lose it.
  std::string text = codec.decode(client.exchange(encoded(codec, command)));
  // An exchange that brought nothing leaves the text empty, and asking an empty string for its
  // last character is undefined.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(CommandEncryptorKeyMaskTest, AGivenMaskReplacesTheBuildsOnlyWhenItHas32Bytes) {
  auto threads = std::make_shared<Posix::ThreadFactory>();
  const std::vector<uint8_t> iv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<uint8_t> mask(32);
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<uint8_t>(0xA0 + i);
  // No cipher is passed, since deriving a key needs only the mask and the initialization vector.
  CommandEncryptor masked(nullptr, threads, 1, mask);
  std::vector<uint8_t> key = masked.getKey(iv);
  ASSERT_EQ(key.size(), 32u);
  // The 16 bytes of the vector are used twice to cover 32 bytes of key. At i = 17 the key byte is
  // iv[1] ^ mask[17], that is 0x02 ^ 0xB1 = 0xB3.
  for (size_t i = 0; i < key.size(); ++i) EXPECT_EQ(key[i], iv[i % 16] ^ mask[i]) << i;

  CommandEncryptor builds(nullptr, threads, 1);
  CommandEncryptor shortMask(nullptr, threads, 1, std::vector<uint8_t>(31, 0xFF));
  // A mask of 31 bytes is ignored as a whole and not padded, so the key equals that of a codec
  // given no mask.
  EXPECT_EQ(shortMask.getKey(iv), builds.getKey(iv));
}

TEST(TestServerIntegration, AesLinesAreAnsweredWithTheClientsKey) {
  START_SERVER(server);
  // Many seeds, so that pads of every length and escaped bytes go both ways.
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    auto codec = aesCodec(seed);
    LoopbackClient client(server.port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(exchangeEncoded(client, *codec, "HI aes-test\n"),
              "HELLO 2.11 (2.11.3) tachymark-test-server")
        << seed;
    EXPECT_EQ(exchangeEncoded(client, *codec, "PING 123456\n"), "PONG 123456") << seed;
    EXPECT_EQ(exchangeEncoded(client, *codec, "GETIP\n"), "YOURIP 127.0.0.1") << seed;
  }
  EXPECT_TRUE(server.waitForLog("mode", "aes"));
  EXPECT_EQ(server.commands()[0], "HI aes-test");
}

TEST(TestServerIntegration, AesTransfersCountTheEncodedCommand) {
  START_SERVER(server, "--error", "PING");
  auto codec = aesCodec(7);
  LoopbackClient client(server.port());
  EXPECT_EQ(exchangeEncoded(client, *codec, "HI\n"), "HELLO 2.11 (2.11.3) tachymark-test-server");
  // Download data is raw, whatever the encoding of the command.
  ASSERT_TRUE(client.send(encoded(*codec, "DOWNLOAD 100000\n")));
  EXPECT_EQ(client.readBytes(100000), 100000u);
  // The upload's size includes the command as it went over the wire.
  std::string command = encoded(*codec, "UPLOAD 100000 15000 16\n");
  // The filler is worked out from the length of the encoded command, which need not be that of the
  // plain text. With the plain length the payload would end early or run into the next command.
  ASSERT_TRUE(client.send(command + std::string(100000 - command.size(), 'x')));
  EXPECT_EQ(codec->decode(client.readLine()).rfind("OK 100000 ", 0), 0u);
  EXPECT_EQ(exchangeEncoded(client, *codec, "PING 1\n"), "ERROR");
  EXPECT_EQ(exchangeEncoded(client, *codec, "UPLOAD_STATS 1000 10 0\n"), "OK");
  StatsLine line;
  // Decoding an AES line drops its line feed, which the report pattern requires, so it is put back
  // here.
  EXPECT_TRUE(parseStats(codec->decode(client.readLine()) + "\n", line));
}

TEST(TestServerIntegration, RefusedAesGetsAPlainErrorSoThatTheClientFallsBack) {
  START_SERVER(server, "--refuse-aes");
  auto codec = aesCodec(3);
  LoopbackClient client(server.port());
  // The reply is compared without decoding, because a client whose encoding was refused must be
  // able to read it as it stands.
  EXPECT_EQ(client.exchange(encoded(*codec, "HI\n")), "ERROR\n");
  codec->setAesEnabled(false);
  codec->setRotationShift(5);
  // The same codec greets again over the same connection, now with rotation, as the refusal leaves
  // the connection open.
  EXPECT_EQ(exchangeEncoded(client, *codec, "HI\n"), "HELLO 2.11 (2.11.3) tachymark-test-server");
  EXPECT_EQ(client.exchange(encoded(*codec, "PING 4\n")), rotate("PONG 4\n", 5));
}

TEST(TestServerIntegration, AnotherKeyMaskCannotReadTheClient) {
  START_SERVER(server, "--key-mask", std::string(64, 'a'));
  auto codec = aesCodec(3);
  LoopbackClient client(server.port());
  // The server derives another key from the same greeting, so it cannot decode the line and
  // answers in plain text.
  EXPECT_EQ(client.exchange(encoded(*codec, "HI\n")), "ERROR\n");
  EXPECT_TRUE(server.waitForLog("unknown"));
}

TEST(TestServerIntegration, AReconnectingClientKeepsTheKeyOfItsFirstIv) {
  START_SERVER(server);
  auto codec = aesCodec(11);
  {
    LoopbackClient first(server.port());
    EXPECT_EQ(exchangeEncoded(first, *codec, "HI again\n"),
              "HELLO 2.11 (2.11.3) tachymark-test-server");
  }
  // The second connection uses the same codec after the first socket has closed, so the server has
  // to remember the key beyond the life of a connection.
  LoopbackClient second(server.port());
  EXPECT_EQ(exchangeEncoded(second, *codec, "HI again\n"),
            "HELLO 2.11 (2.11.3) tachymark-test-server");
  EXPECT_EQ(exchangeEncoded(second, *codec, "PING 8\n"), "PONG 8");
  EXPECT_TRUE(server.waitForLog("mode", "aes earlier-key"));
}

bool ipv6LoopbackWorks() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // A socket can often be made even where no IPv6 address is set up, so only the bind proves that
  // the loopback is there. The port is left at 0, which lets the system pick a free one and avoids
  // a clash.
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

TEST(TestServerIntegration, ListensOnBothLoopbacksWithOnePort) {
  if (!ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback here";
  START_SERVER(server, "--listen", "127.0.0.1", "--listen", "::1");
  for (const char* address : {"127.0.0.1", "::1"}) {
    LoopbackClient client(server.port(), Transport::Tcp, address);
    ASSERT_TRUE(client.connected()) << address;
    EXPECT_EQ(client.exchange("HI\n"), kGreetingReply);
    EXPECT_EQ(client.exchange("GETIP\n"), std::string("YOURIP ") + address + "\n");
    LoopbackClient udp(server.port(), Transport::Udp, address);
    ASSERT_TRUE(udp.send("LOSS 1 0 v6 1\n"));
    // Both passes send the same client number, sequence and identifier, yet each expects a count
    // of 1. What arrived over one address must not show in the counts of the other.
    EXPECT_EQ(udp.readDatagram(), "RECV 0 1 [1 0 0]\n") << address;
  }
}

TEST(TestServerIntegration, PacingRateHoldsTheDownloadBack) {
  // 16 Mbit/s: 2 MB take about one second; a slower machine only adds time.
  START_SERVER(server, "--pacing-rate", "16M");
  auto client = greeted(server);
  uint64_t start = nowMicros();
  ASSERT_TRUE(client->send("DOWNLOAD 2000000\n"));
  EXPECT_EQ(client->readBytes(2000000, nullptr, 20000), 2000000u);
  // Half of the expected second is enough to show that pacing took place and leaves room for a
  // first burst.
  EXPECT_GE(nowMicros() - start, 500000u);
}

}  // namespace
}  // namespace Quarn::Testing
