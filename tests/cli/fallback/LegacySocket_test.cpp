#include "cli/fallback/LegacySocket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/platform/FakeClock.h"
#include "support/platform/FakeSocketFactory.h"
#include "support/platform/ScriptedConnection.h"

namespace Quarn::Tachymark {
namespace {

using Testing::ScriptedConnection;

TEST(LegacyConnectTest, OpensThroughTheSocketFactoryWithTheFallbacksTimeOuts) {
  Testing::FakeSocketFactory sockets;
  auto addresses = ResolvedAddresses::fromNumeric({"127.0.0.1"});
  auto scripted = std::make_shared<ScriptedConnection>();
  sockets.queueConnection(scripted);
  sockets.queueConnectFailure(ETIMEDOUT);

  const ConnectionAttempt opened = connectWithTimeout(sockets, *addresses, 8080);
  EXPECT_EQ(scripted, opened.connection);
  const ConnectionAttempt timedOut = connectWithTimeout(sockets, *addresses, 80);
  EXPECT_FALSE(timedOut.connection);
  EXPECT_EQ(static_cast<uint32_t>(ETIMEDOUT), timedOut.error.subCode());

  const auto calls = sockets.connectionCalls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("127.0.0.1", calls[0].address);
  EXPECT_EQ(8080, calls[0].port);
  EXPECT_EQ(10000u, calls[0].connectTimeoutMillis);
  EXPECT_EQ(10000u, calls[0].receiveTimeoutMillis);
}

TEST(LegacyConnectErrorNameTest, NamesByErrno) {
  EXPECT_STREQ("NoRouteToHostException", legacyConnectErrorName(EHOSTUNREACH));
  EXPECT_STREQ("ConnectionRefusedException", legacyConnectErrorName(ECONNREFUSED));
  EXPECT_STREQ("TimeoutException", legacyConnectErrorName(ETIMEDOUT));
  // Only the three errors above have names of their own; even the related ENETUNREACH falls to the
  // default, as does 0.
  EXPECT_STREQ("UnknownException", legacyConnectErrorName(ENETUNREACH));
  EXPECT_STREQ("UnknownException", legacyConnectErrorName(0));
}

// A deadline far off on a fake clock.
struct FarDeadline {
  std::shared_ptr<Testing::FakeClock> clock = std::make_shared<Testing::FakeClock>(0, 1000000);
  LegacyDeadline deadline{std::make_shared<SuiteClock>(SuiteClock::kMonotonic, clock), 60000000};
};

TEST(LegacyReadLineTest, ReadsOneLineAtATime) {
  struct Case {
    const char* name;
    std::vector<std::string> stream;
    int maximum;
    int result;
    std::string line;
  } cases[] = {
      {"carriage return dropped", {"Content-Length: 5\r\nrest"}, 1023, 19, "Content-Length: 5"},
      {"bare line feed", {"a\nb"}, 1023, 2, "a"},
      {"empty line", {"\r\n"}, 1023, 2, ""},
      {"split across reads", {"Conn", "ection: cl", "ose\r\n"}, 1023, 19, "Connection: close"},
      {"maximum reached", {"abcdefgh\r\n"}, 4, 4, "abcd"},
      {"a NUL byte is kept", {std::string("\0b\r\n", 4)}, 1023, 4, std::string("\0b", 2)},
      {"peer closes mid-line", {"abc"}, 1023, -3, "abc"},
      {"peer closed", {}, 1023, 0, ""},
  };
  for (const Case& c : cases) {
    FarDeadline far;
    ScriptedConnection connection(ScriptedConnection::pieces(c.stream));
    std::string line = "left over";
    EXPECT_EQ(c.result, readLine(connection, line, c.maximum, far.deadline)) << c.name;
    EXPECT_EQ(c.line, line) << c.name;
    for (uint64_t wait : connection.waits()) EXPECT_EQ(60000u, wait) << c.name;
  }
}

TEST(LegacyReadLineTest, AFailedReceiveEndsTheLine) {
  std::vector<ScriptedConnection::Step> steps = ScriptedConnection::pieces({"ab"});
  steps.push_back(ScriptedConnection::Step{"", 0, ECONNRESET});
  ScriptedConnection connection(steps);
  FarDeadline far;
  std::string line;
  EXPECT_EQ(-2, readLine(connection, line, 1023, far.deadline));
  EXPECT_EQ("ab", line);
}

// One byte a second, each byte well inside the 10-s receive time-out: the line
// ends with the deadline, not with the server's patience.
TEST(LegacyReadLineTest, ATrickledLineEndsAtTheDeadline) {
  auto clock = std::make_shared<Testing::FakeClock>(0, 1000000);
  const LegacyDeadline deadline(std::make_shared<SuiteClock>(SuiteClock::kMonotonic, clock),
                                3000000);
  ScriptedConnection connection(
      ScriptedConnection::trickle("X-Slow: " + std::string(500, 'y'), 1000000), clock);
  std::string line;
  EXPECT_EQ(-3, readLine(connection, line, 1023, deadline));
  EXPECT_EQ("X-S", line);
  EXPECT_EQ(4000000u, clock->monotonicNow()) << "three seconds, to the microsecond";
  EXPECT_EQ((std::vector<uint64_t>{3000, 2000, 1000}), connection.waits())
      << "each byte waits what is left, and the fourth is not waited for";

  EXPECT_EQ(0, readLine(connection, line, 1023, deadline)) << "past the deadline nothing is read";
  EXPECT_EQ(3u, connection.waits().size());
}

TEST(LegacyDeadlineTest, CountsFromItsStartAndRoundsTheWaitUp) {
  auto fake = std::make_shared<Testing::FakeClock>(0, 7000000);
  LegacyDeadline deadline(std::make_shared<SuiteClock>(SuiteClock::kMonotonic, fake), 2000000);
  EXPECT_EQ(0u, deadline.elapsedMicros());
  EXPECT_EQ(2000u, deadline.millisLeft());
  fake->advance(1999001);
  EXPECT_FALSE(deadline.passed());
  EXPECT_EQ(1u, deadline.millisLeft()) << "999 us left wait one millisecond, not none";
  fake->advance(999);
  EXPECT_TRUE(deadline.passed());
  EXPECT_EQ(0u, deadline.millisLeft());
  fake->setMonotonic(1000);
  EXPECT_EQ(0u, deadline.elapsedMicros()) << "a clock that went back";
}

}  // namespace
}  // namespace Quarn::Tachymark
