/*
 * Checks connectWithTimeout, setSocketBlocking, readLine and the naming of connect errors. Most
 * tests use a scripted socket API whose queued steps decide how socket, connect, poll and
 * getsockopt turn out, so time-outs and interruptions need no waiting. The last test repeats
 * success and refusal on real loopback sockets. The shared contract is a descriptor on success, or
 * -1 with the cause in errno and the socket closed.
 */
#include "cli/fallback/LegacySocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/posix/BlockingConnection.h"
#include "support/cli/FallbackFakes.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/LoopbackPeer.h"

namespace Quarn::Tachymark {
namespace {

using Posix::readLine;
using Posix::setSocketBlocking;
using Step = Testing::ScriptedLegacySocketApi::ConnectStep;

// A connect attempt that succeeds except for the fields given.
Step with(int Step::*field, int value, int Step::*other = nullptr, int otherValue = 0) {
  // The second pair is for failures that take two fields, such as a poll result of -1 together
  // with its errno.
  Step step;
  step.*field = value;
  if (other != nullptr) step.*other = otherValue;
  return step;
}

class LegacyConnectTest : public ::testing::Test {
 protected:
  std::shared_ptr<ResolvedAddresses> addresses_ = ResolvedAddresses::fromNumeric({"127.0.0.1"});
  Testing::ScriptedLegacySocketApi api_;
  Testing::ScopedCaptureLogger log_;
};

TEST_F(LegacyConnectTest, ConnectsBlockingWithAReceiveTimeOut) {
  // A stale error is planted to show that a successful connect leaves errno at 0.
  errno = EINVAL;
  const int fd = connectWithTimeout(api_, *addresses_, 8080);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, errno);
  EXPECT_EQ(8080, api_.lastConnectPort());
  const auto connection = api_.connections().at(0);
  // The connect runs non-blocking so that its wait can be limited. The flag must be gone
  // afterwards, since later reads rely on blocking calls bounded by the 10 s receive time-out.
  EXPECT_EQ(0, connection.statusFlags & O_NONBLOCK) << "blocking again once connected";
  ASSERT_TRUE(connection.receiveTimeoutSet);
  EXPECT_EQ(10, connection.receiveTimeout.tv_sec);
  EXPECT_FALSE(connection.closed);
  EXPECT_TRUE(log_->contains("connection successful"));
  EXPECT_TRUE(log_->contains("socket connected: " + std::to_string(fd)));
}

TEST_F(LegacyConnectTest, FailuresReturnMinusOneWithTheirErrnoAndCloseTheSocket) {
  // Each row breaks one stage of the connect. A poll that returns 0 sets no errno, so ETIMEDOUT
  // has to be supplied by the code; an error found through SO_ERROR has to be copied into errno.
  struct Case {
    const char* name;
    Step step;
    int expectedErrno;
    const char* logged;
  } cases[] = {
      {"socket fails", with(&Step::socketErrno, EMFILE), EMFILE, "cannot create socket to ("},
      {"refused at once", with(&Step::connectErrno, ECONNREFUSED), ECONNREFUSED,
       "cannot connect ("},
      {"no answer in 10 s", with(&Step::pollResult, 0), ETIMEDOUT, "connect timeout"},
      {"wait fails", with(&Step::pollResult, -1, &Step::pollErrno, EBADF), EBADF, "select error ("},
      {"refused after the wait", with(&Step::soError, ECONNREFUSED), ECONNREFUSED,
       "error after connect (Connection refused)"},
      {"no route", with(&Step::soError, EHOSTUNREACH), EHOSTUNREACH, "error after connect ("},
      {"socket error unreadable", with(&Step::getsockoptErrno, ENOTSOCK), ENOTSOCK,
       "cannot get socket error ("},
  };
  for (const Case& c : cases) {
    // A new API for each case keeps its queued step and its list of connections apart from the
    // others.
    Testing::ScriptedLegacySocketApi api;
    api.queueConnectStep(c.step);
    EXPECT_EQ(-1, connectWithTimeout(api, *addresses_, 80)) << c.name;
    // The cause must survive the closing and logging done on the way out, and is read before other
    // calls here can change errno.
    EXPECT_EQ(c.expectedErrno, errno) << c.name;
    EXPECT_TRUE(log_->contains(c.logged)) << c.name;
    for (const auto& connection : api.connections()) EXPECT_TRUE(connection.closed) << c.name;
  }
}

TEST_F(LegacyConnectTest, NoAddressFailsWithoutASocket) {
  auto none = ResolvedAddresses::fromNumeric({});
  EXPECT_EQ(-1, connectWithTimeout(api_, *none, 80));
  EXPECT_NE(0, errno);
  EXPECT_TRUE(api_.connections().empty());
  EXPECT_TRUE(log_->contains("cannot connect, no address available"));
}

TEST_F(LegacyConnectTest, BlockingFlagIsClearedAndSet) {
  const int fd = api_.socket(AF_INET, SOCK_STREAM, 0);
  // The last argument is the wanted blocking state: 0 sets O_NONBLOCK, 1 clears it.
  ASSERT_EQ(0, setSocketBlocking(api_, fd, 0));
  EXPECT_NE(0, api_.fcntl(fd, F_GETFL, 0) & O_NONBLOCK);
  ASSERT_EQ(0, setSocketBlocking(api_, fd, 1));
  EXPECT_EQ(0, api_.fcntl(fd, F_GETFL, 0) & O_NONBLOCK);
  // 999 is a descriptor the scripted API never handed out, so reading its flags fails.
  EXPECT_EQ(-1, setSocketBlocking(api_, 999, 1));
  EXPECT_TRUE(log_->contains("cannot get socket flags ("));
}

// A signal arriving during the waits must not fail the connection or a header read.
TEST_F(LegacyConnectTest, InterruptedWaitsAreResumed) {
  Step interrupted;
  // The first two polls are interrupted; the third lets the connect finish.
  interrupted.pollInterruptions = 2;
  api_.queueConnectStep(interrupted);
  api_.queueConnection({"HTTP/1.1 200 OK\r\n"});
  const int fd = connectWithTimeout(api_, *addresses_, 80);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(log_->contains("select error"));

  api_.interruptRecvs(3);
  char buffer[64];
  // 17 is the 15 characters of the line plus the carriage return and line feed. The limit of 63
  // leaves the last byte of the buffer for the terminator.
  EXPECT_EQ(17, readLine(api_, fd, buffer, 63));
  EXPECT_EQ(std::string("HTTP/1.1 200 OK"), buffer);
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

TEST(LegacyReadLineTest, ReadsOneLineAtATime) {
  // The result counts the bytes taken from the stream, line ending included: "Content-Length: 5"
  // has 17 characters and gives 19. A line cut off by the peer gives the negative count, -3 for
  // "abc", so it differs from both a whole line and a clean close, which gives 0.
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
      {"peer closes mid-line", {"abc"}, 1023, -3, "abc"},
      {"peer closed", {}, 1023, 0, ""},
  };
  for (const Case& c : cases) {
    Testing::ScriptedLegacySocketApi api;
    api.queueConnection(c.stream);
    const int fd = api.socket(AF_INET, SOCK_STREAM, 0);
    char buffer[1024];
    // Filling the buffer first proves that readLine writes the terminator itself, even when it
    // reads nothing.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(c.result, readLine(api, fd, buffer, c.maximum)) << c.name;
    EXPECT_EQ(c.line, std::string(buffer)) << c.name;
  }
}

// A few checks against the kernel: a listening loopback port, and one that refuses.
TEST(LegacyConnectIntegrationTest, ConnectsToLoopbackAndReportsRefusal) {
  Testing::ScopedCaptureLogger log;
  Posix::SocketApi api;
  auto addresses = ResolvedAddresses::fromNumeric({"127.0.0.1"});

  Testing::LoopbackPeer peer("127.0.0.1", SOCK_STREAM);
  ASSERT_TRUE(peer.ok());
  // The kernel completes the handshake for a listening socket, so this returns before accept is
  // called and one thread is enough.
  const int fd = connectWithTimeout(api, *addresses, peer.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
  timeval timeout{};
  socklen_t length = sizeof timeout;
  // Asks the kernel for the option, to show that it was really set on the socket.
  ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length));
  EXPECT_EQ(10, timeout.tv_sec);
  const int accepted = peer.accept();
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) ::close(accepted);
  ::close(fd);

  // Nothing listens on this port, so the kernel refuses at once and no time-out is involved.
  const uint16_t closed = Testing::unusedPort("127.0.0.1");
  EXPECT_EQ(-1, connectWithTimeout(api, *addresses, closed));
  EXPECT_EQ(ECONNREFUSED, errno);
}

}  // namespace
}  // namespace Quarn::Tachymark
