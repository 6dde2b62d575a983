/*
 * Tests the opening of a TCP connection with a bounded wait and the sends and receives made on it
 * afterwards. Most tests script the results of system calls on a FakeSocketApi, run
 * connectBlocking() or a transfer, then look at the returned error, the recorded calls and the
 * captured log. A connect runs through socket, connect, poll and a read of SO_ERROR, and the
 * scripted steps must follow that order. The last test repeats the main outcomes against the
 * kernel over loopback, without a fake.
 */
#include "platform/posix/BlockingConnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/NameResolver.h"
#include "platform/posix/SocketFactory.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/FakeSocketApi.h"
#include "support/platform/LoopbackPeer.h"

namespace Quarn::Posix {
namespace {

using Testing::FakeSocketApi;

// The raw bytes of an int in the machine's own order, which is how getsockopt hands back SO_ERROR.
std::string intBytes(int value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// How one scripted connect attempt goes: the steps that stand in for the
// system's calls. The socket itself is a real one that is never connected.
struct Attempt {
  const char* name;
  // Handed to the fake in this order; the steps stop at the call that fails.
  std::vector<FakeSocketApi::Step> steps;
  int errnoValue;  // 0: connects
  // A piece of the log text, cut off before any part that the test leaves open, such as the
  // wording of the system's error.
  const char* logged;
};

// In this file only the getsockopt steps set option, and the data they carry is the option's value
// rather than a byte stream.
FakeSocketApi::Step step(const std::string& name, long result, int error = 0, long option = -1,
                         const std::string& data = "") {
  FakeSocketApi::Step made;
  made.name = name;
  made.result = result;
  made.error = error;
  made.option = option;
  made.data = data;
  return made;
}

class BlockingConnectionTest : public ::testing::Test {
 protected:
  // Scripts the steps first, since connectBlocking() uses them up while it runs. Both time-outs
  // are 10,000 ms, for the connect and for later receives.
  ConnectionAttempt connect(const std::vector<FakeSocketApi::Step>& steps, uint16_t port = 8080) {
    for (const auto& scripted : steps) api_->script(scripted);
    return connectBlocking(api_, *addresses_, port, 10000, 10000);
  }

  std::shared_ptr<FakeSocketApi> api_ = std::make_shared<FakeSocketApi>();
  std::shared_ptr<ResolvedAddresses> addresses_ = ResolvedAddresses::fromNumeric({"127.0.0.1"});
  Testing::ScopedCaptureLogger log_;
};

// These three in a row make a successful connect: a non-blocking connect reports EINPROGRESS, poll
// says the socket is ready, and SO_ERROR then holds 0. Readiness alone proves nothing, because a
// refused connect also wakes the poll.
const FakeSocketApi::Step kInProgress = step("connect", -1, EINPROGRESS);
const FakeSocketApi::Step kReady = step("poll", 1);
const FakeSocketApi::Step kNoPendingError = step("getsockopt", 0, 0, SO_ERROR, intBytes(0));

TEST_F(BlockingConnectionTest, ConnectsBlockingWithAReceiveTimeOut) {
  const ConnectionAttempt attempt = connect({kInProgress, kReady, kNoPendingError});
  ASSERT_TRUE(attempt.connection) << attempt.error.message();
  EXPECT_FALSE(attempt.error.isError());
  // The descriptor is read through the concrete type, to look at the real socket's flags.
  auto* connection = dynamic_cast<BlockingConnection*>(attempt.connection.get());
  ASSERT_NE(nullptr, connection);
  const int fd = connection->fd();
  EXPECT_EQ(0, ::fcntl(fd, F_GETFL) & O_NONBLOCK) << "blocking again once connected";
  // The fake records poll's time-out in the flags field of the call.
  EXPECT_EQ(10000, api_->callsTo("poll").at(0).flags) << "the connect waits 10 s";
  const auto timeouts = api_->setsockoptCalls(SO_RCVTIMEO);
  ASSERT_EQ(1u, timeouts.size());
  // The option's value was recorded as raw bytes, so it is copied into a timeval: 10,000 ms must
  // become 10 s and 0 µs.
  timeval timeout{};
  std::memcpy(&timeout, timeouts[0].value.data(), sizeof timeout);
  EXPECT_EQ(10, timeout.tv_sec);
  EXPECT_EQ(0, timeout.tv_usec);
  EXPECT_TRUE(log_->contains("connecting to port 8080"));
  EXPECT_TRUE(log_->contains("connection successful"));
  EXPECT_TRUE(log_->contains("socket connected: " + std::to_string(fd)));
  EXPECT_EQ(0u, api_->count("close"));
  attempt.connection->close();
  attempt.connection->close();
  EXPECT_EQ(1u, api_->count("close")) << "a second close does nothing";
}

TEST_F(BlockingConnectionTest, FailuresCarryTheirErrnoAndCloseTheSocket) {
  // Ordered by how far the attempt gets. A poll that returns 0 sets no errno, so ETIMEDOUT has to
  // be supplied by the connect code. In the refusals after the wait getsockopt itself succeeds and
  // the error is the value it delivers; in the last case the call fails and its own errno counts.
  const Attempt attempts[] = {
      {"socket fails", {step("socket", -1, EMFILE)}, EMFILE, "cannot create socket to ("},
      {"refused at once", {step("connect", -1, ECONNREFUSED)}, ECONNREFUSED, "cannot connect ("},
      {"no answer in 10 s", {kInProgress, step("poll", 0)}, ETIMEDOUT, "connect timeout"},
      {"wait fails", {kInProgress, step("poll", -1, EBADF)}, EBADF, "select error ("},
      {"refused after the wait",
       {kInProgress, kReady, step("getsockopt", 0, 0, SO_ERROR, intBytes(ECONNREFUSED))},
       ECONNREFUSED,
       "error after connect (Connection refused)"},
      {"no route",
       {kInProgress, kReady, step("getsockopt", 0, 0, SO_ERROR, intBytes(EHOSTUNREACH))},
       EHOSTUNREACH,
       "error after connect ("},
      {"socket error unreadable",
       {kInProgress, kReady, step("getsockopt", -1, ENOTSOCK, SO_ERROR)},
       ENOTSOCK,
       "cannot get socket error ("},
  };
  for (const Attempt& a : attempts) {
    // A new fake for each case, so the counts of calls and unused steps start from zero.
    api_ = std::make_shared<FakeSocketApi>();
    const ConnectionAttempt attempt = connect(a.steps);
    EXPECT_FALSE(attempt.connection) << a.name;
    EXPECT_EQ(static_cast<uint32_t>(kErrorSystem), attempt.error.code()) << a.name;
    EXPECT_EQ(static_cast<uint32_t>(a.errnoValue), attempt.error.subCode()) << a.name;
    EXPECT_TRUE(log_->contains(a.logged)) << a.name;
    // The count includes a socket call that failed. For EMFILE that is 1 - 1 = 0 closes expected;
    // in the other cases 1 socket needs 1 close.
    EXPECT_EQ(api_->count("socket") - (a.errnoValue == EMFILE ? 1 : 0), api_->count("close"))
        << a.name << ": every socket made is closed";
    // Leftover steps would mean that the attempt gave up earlier than the case describes.
    EXPECT_EQ(0u, api_->unusedSteps()) << a.name;
  }
}

TEST_F(BlockingConnectionTest, NoAddressFailsWithoutASocket) {
  auto none = ResolvedAddresses::fromNumeric({});
  const ConnectionAttempt attempt = connectBlocking(api_, *none, 80, 10000, 10000);
  EXPECT_FALSE(attempt.connection);
  EXPECT_EQ(static_cast<uint32_t>(EADDRNOTAVAIL), attempt.error.subCode());
  EXPECT_EQ(0u, api_->count("socket"));
  EXPECT_TRUE(log_->contains("cannot connect, no address available"));
}

TEST_F(BlockingConnectionTest, InterruptedConnectWaitIsResumed) {
  // Two interruptions in a row, so a single retry would not be enough.
  const ConnectionAttempt attempt = connect(
      {kInProgress, step("poll", -1, EINTR), step("poll", -1, EINTR), kReady, kNoPendingError});
  ASSERT_TRUE(attempt.connection);
  EXPECT_FALSE(log_->contains("select error"));
}

TEST_F(BlockingConnectionTest, BlockingFlagIsClearedAndSet) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // 0 asks for non-blocking and 1 for blocking; the flags are then read from the kernel directly,
  // not through the fake.
  ASSERT_EQ(0, setSocketBlocking(*api_, fd, 0));
  EXPECT_NE(0, ::fcntl(fd, F_GETFL) & O_NONBLOCK);
  ASSERT_EQ(0, setSocketBlocking(*api_, fd, 1));
  EXPECT_EQ(0, ::fcntl(fd, F_GETFL) & O_NONBLOCK);
  ::close(fd);
  api_->script("fcntl", -1, EBADF);
  EXPECT_EQ(-1, setSocketBlocking(*api_, fd, 1));
  EXPECT_TRUE(log_->contains("cannot get socket flags ("));
}

// Each receive waits for data at most what the caller allows and at most the
// receive time-out; a wait that runs out is a time-out, a signal is no failure.
TEST_F(BlockingConnectionTest, ReceivesWaitAtMostTheirBound) {
  const ConnectionAttempt attempt = connect({kInProgress, kReady, kNoPendingError});
  ASSERT_TRUE(attempt.connection);
  IConnection& connection = *attempt.connection;
  char buffer[16];

  // The shorter bound wins: 2500 ms against 10,000 gives 2500, and 60,000 against 10,000 gives
  // 10,000.
  api_->script("poll", 0);
  IoResult got = connection.receive(buffer, sizeof buffer, 2500);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(static_cast<uint32_t>(ETIMEDOUT), got.error.subCode());
  api_->script("poll", 0);
  connection.receive(buffer, sizeof buffer, 60000);
  const auto polls = api_->callsTo("poll");
  // The connect's own poll is recorded too, so the waits are 10,000, 2500 and 10,000, and the last
  // two belong to the receives.
  EXPECT_EQ(2500, polls.at(polls.size() - 2).flags);
  EXPECT_EQ(10000, polls.back().flags) << "never past the receive time-out";

  // The result of 0 does not mean a closed peer here: with data set, the receive reports the 3
  // bytes of "abc". The same step without data, further down, is the close.
  FakeSocketApi::Step data = step("recv", 0);
  data.data = "abc";
  api_->script("poll", -1, EINTR);
  api_->script("poll", 1);
  api_->script(data);
  got = connection.receive(buffer, sizeof buffer, 1000);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(3, got.bytes);
  EXPECT_EQ("abc", std::string(buffer, 3));

  api_->script("poll", 1);
  api_->script("recv", 0);
  got = connection.receive(buffer, sizeof buffer, 1000);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(0, got.bytes) << "the peer closed";

  api_->script("poll", 1);
  api_->script("recv", -1, ECONNRESET);
  got = connection.receive(buffer, sizeof buffer, 1000);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(static_cast<uint32_t>(ECONNRESET), got.error.subCode());

  // No poll is scripted before it, as a send does not wait for data first.
  api_->script("send", -1, EPIPE);
  const IoResult sent = connection.send("GET", 3);
  EXPECT_FALSE(sent.ok);
  EXPECT_EQ(static_cast<uint32_t>(EPIPE), sent.error.subCode());
  EXPECT_EQ(MSG_NOSIGNAL, api_->callsTo("send").back().flags) << "no SIGPIPE";

  // Nothing is scripted from here on; both calls must report failure on a closed connection.
  connection.close();
  EXPECT_FALSE(connection.receive(buffer, sizeof buffer, 1000).ok);
  EXPECT_FALSE(connection.send("x", 1).ok);
  EXPECT_EQ(0u, api_->unusedSteps());
}

// A few checks against the kernel: a listening loopback port, and one that refuses.
TEST(BlockingConnectionIntegrationTest, ConnectsToLoopbackTransfersAndReportsRefusal) {
  Testing::ScopedCaptureLogger log;
  SocketFactory factory;
  auto addresses = ResolvedAddresses::fromNumeric({"127.0.0.1"});

  Testing::LoopbackPeer peer("127.0.0.1", SOCK_STREAM);
  ASSERT_TRUE(peer.ok());
  ConnectionAttempt attempt = factory.openConnection(*addresses, peer.port(), 10000, 10000);
  ASSERT_TRUE(attempt.connection) << attempt.error.message();
  // One thread is enough: the kernel completes the handshake for a listening port, so the connect
  // returns before the peer accepts.
  const int accepted = peer.accept();
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(attempt.connection->send("ping", 4).ok);
  EXPECT_EQ("ping", Testing::receiveSome(accepted, 4));
  ASSERT_EQ(4, ::send(accepted, "pong", 4, 0));
  char buffer[8];
  IoResult got = attempt.connection->receive(buffer, sizeof buffer, 5000);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ("pong", std::string(buffer, static_cast<size_t>(got.bytes)));
  // A short bound, because this wait really runs its full length.
  got = attempt.connection->receive(buffer, sizeof buffer, 20);
  EXPECT_FALSE(got.ok) << "nothing more arrives";
  EXPECT_EQ(static_cast<uint32_t>(ETIMEDOUT), got.error.subCode());
  ::close(accepted);
  // The peer's close is a successful receive of 0 bytes, which callers must tell apart from the
  // time-out just above.
  got = attempt.connection->receive(buffer, sizeof buffer, 5000);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(0, got.bytes);
  attempt.connection->close();

  // Nothing listens on this port, so loopback answers with a refusal at once instead of letting
  // the wait run out.
  const uint16_t closed = Testing::unusedPort("127.0.0.1");
  attempt = factory.openConnection(*addresses, closed, 10000, 10000);
  EXPECT_FALSE(attempt.connection);
  EXPECT_EQ(static_cast<uint32_t>(ECONNREFUSED), attempt.error.subCode());
}

}  // namespace
}  // namespace Quarn::Posix
