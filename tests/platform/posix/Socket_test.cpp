/*
 * Checks Posix::Socket over real loopback connections while a FakeSocketApi records its system
 * calls and replaces chosen ones with scripted results. The fixture opens a listener, connects the
 * socket to it and keeps the accepted descriptor, so a test can check what arrived at the other
 * end as well as which calls were made. Steps scripted before the open shape socket(), connect()
 * and the options; steps scripted after it shape single transfers or queries. Tests with a second
 * thread use the same record to time a close against a blocked call and to show that the
 * descriptor is closed once and never during a call.
 */
#include "platform/posix/Socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/platform/CaptureLogger.h"
#include "support/platform/Deadline.h"
#include "support/platform/FakeSocketApi.h"
#include "support/platform/LoopbackPeer.h"

namespace Quarn {
namespace {

using Testing::FakeSocketApi;
using Testing::LoopbackPeer;

// Passed as a buffer size, the largest uint32_t means "leave it alone": the open then makes no
// SO_SNDBUF or SO_RCVBUF call, which the first test asserts.
constexpr uint32_t kKeepSize = 4294967295u;

// Rebuilds an option value from its recorded bytes. Copying with memcpy avoids reading a T from
// storage that may not be aligned for it. A record shorter than T fills only the front and leaves
// the rest zero, a longer one is cut off. T has to be trivially copyable, such as int, timeval or
// linger.
template <typename T>
T decode(const std::string& bytes) {
  T value{};
  std::memcpy(&value, bytes.data(), std::min(sizeof(T), bytes.size()));
  return value;
}

// The steady clock does not follow changes of the system time, so a clock adjustment during a test
// cannot shorten or stretch the measured wait.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A Posix::Socket over a recording socket-call table, connected to a loopback listener.
class SocketIntegrationTest : public ::testing::Test {
 protected:
  // Only constructs the socket; the caller sets flags and binding and then opens it. It hands over
  // whichever table api_ holds at this moment, so a test that wants a new table must replace api_
  // first. Note the order of the sizes: send comes before receive.
  std::unique_ptr<Posix::Socket> makeSocket(const std::string& address, uint16_t port,
                                            uint8_t timeout = 0, uint32_t send = kKeepSize,
                                            uint32_t receive = kKeepSize) {
    return std::make_unique<Posix::Socket>(api_, ResolvedAddresses::fromNumeric({address}), port,
                                           timeout, send, receive);
  }

  // Opens socket_ to a new listener on `address`; peer_ is the accepted side.
  void connectTo(const std::string& address, uint8_t flags = 0, uint8_t timeout = 0,
                 SourceBinding binding = SourceBinding()) {
    // The listener has to exist before the open, both to learn its port and because the kernel
    // would otherwise refuse the connection.
    listener_ = std::make_unique<LoopbackPeer>(address, SOCK_STREAM);
    ASSERT_TRUE(listener_->ok());
    socket_ = makeSocket(address, listener_->port(), timeout);
    // Flags and binding go in before open(), because TCP_NODELAY is set and the source address is
    // bound during the open. Setting them afterwards would miss that moment.
    socket_->setTransferFlags(flags);
    socket_->setSourceBinding(binding);
    // This can succeed before anyone calls accept(): the kernel completes the handshake for a
    // listening socket and queues the connection. That is why one thread can open first and accept
    // afterwards.
    StatusResult opened = socket_->open();
    ASSERT_TRUE(opened.ok) << opened.error.message();
    peer_ = listener_->accept(&peerAddress_);
    ASSERT_GE(peer_, 0);
  }

  // Several tests also call this at the end of a loop round, to drop one connection before making
  // the next. GoogleTest then calls it once more when the test ends.
  void TearDown() override {
    socket_.reset();
    if (peer_ >= 0) ::close(peer_);
  }

  // Loops put a new table here at the start of a round, so that call counts begin at zero and no
  // unused scripted step carries over. A loop that keeps the table has to compare with an earlier
  // count or look at the last call.
  std::shared_ptr<FakeSocketApi> api_ = std::make_shared<FakeSocketApi>();
  // One capture lasts for the whole test, across rounds that replace api_. The EAGAIN test relies
  // on this when it counts the lines of all its rounds at the end.
  Testing::ScopedCaptureLogger logger_;
  std::unique_ptr<LoopbackPeer> listener_;
  std::unique_ptr<Posix::Socket> socket_;
  // A plain descriptor that the fixture closes in TearDown; -1 means there is nothing to close.
  // Calls made on it directly bypass api_, so they never show up in the recorded counts.
  int peer_ = -1;
  std::string peerAddress_;
};

TEST_F(SocketIntegrationTest, OpensTransfersAndClosesOnBothFamilies) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    api_ = std::make_shared<FakeSocketApi>();
    connectTo(address);
    EXPECT_TRUE(socket_->isOpen());
    EXPECT_TRUE(socket_->isConnected());
    EXPECT_EQ(socket_->destinationAddress(), address);
    EXPECT_EQ(socket_->port(), listener_->port());
    EXPECT_EQ(peerAddress_, address);

    EXPECT_EQ(socket_->write(std::string("HI\n"), OnEagain::Fail).bytes, 3);
    EXPECT_EQ(Testing::receiveSome(peer_), "HI\n");
    ASSERT_EQ(::send(peer_, "HELLO", 5, 0), 5);
    // Larger than the 5 bytes sent, so the read has to return what is there instead of waiting to
    // fill 16. Only the first got.bytes elements are valid data.
    std::vector<uint8_t> buffer(16);
    IoResult got = socket_->read(buffer, OnEagain::Fail, TransferFlagsUse::Off);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + got.bytes), "HELLO");

    // Time-out 0 means three seconds for both directions; the system's buffer sizes stay.
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
      auto calls = api_->setsockoptCalls(option);
      ASSERT_EQ(calls.size(), 1u);
      timeval timeout = decode<timeval>(calls[0].value);
      EXPECT_EQ(timeout.tv_sec, 3);
      EXPECT_EQ(timeout.tv_usec, 0);
    }
    EXPECT_EQ(decode<int>(api_->setsockoptCalls(SO_REUSEADDR).at(0).value), 1);
    EXPECT_TRUE(api_->setsockoptCalls(SO_SNDBUF).empty());
    EXPECT_TRUE(api_->setsockoptCalls(SO_RCVBUF).empty());
    EXPECT_TRUE(api_->setsockoptCalls(TCP_NODELAY).empty());
    EXPECT_FALSE(logger_->contains("buffer size"));

    // The peer's close reads as 0 bytes.
    ::close(peer_);
    // The descriptor was closed by hand, so TearDown must not close that number again; the system
    // may have given it to something else by then.
    peer_ = -1;
    got = socket_->read(buffer, OnEagain::Fail, TransferFlagsUse::Off);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.bytes, 0);

    // Closing resets the connection and releases the descriptor once; a second close only
    // sets the flags.
    int fd = socket_->fd();
    socket_->close();
    EXPECT_FALSE(socket_->isOpen());
    EXPECT_FALSE(socket_->isConnected());
    EXPECT_EQ(socket_->fd(), -1);
    auto lingers = api_->setsockoptCalls(SO_LINGER);
    ASSERT_EQ(lingers.size(), 1u);
    // Switched on with a time of zero, SO_LINGER makes close() discard unsent data and send a
    // reset instead of the usual orderly end.
    linger value = decode<linger>(lingers[0].value);
    EXPECT_EQ(value.l_onoff, 1);
    EXPECT_EQ(value.l_linger, 0);
    size_t callsAfterClose = api_->calls().size();
    socket_->close();
    EXPECT_EQ(api_->calls().size(), callsAfterClose);
    auto closes = api_->callsTo("close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].fd, fd);
    // No other thread is inside a transfer here, so there is nobody to wake. The test that closes
    // during a blocked read expects one shutdown() instead.
    EXPECT_EQ(api_->count("shutdown"), 0u);
  }
}

// Checks which flags reach recv() for a given set of transfer flags. For trunc and waitall on
// release 6.1.0 both MSG_TRUNC and MSG_WAITALL are passed; with TransferFlagsUse::Off the result
// is 0; on the 4.4.0 release MSG_TRUNC is dropped while MSG_WAITALL stays. Bits that concern
// writing add nothing to a read.
TEST_F(SocketIntegrationTest, ReadFlagsFollowTheTransferFlags) {
  struct Case {
    const char* name;
    uint8_t flags;
    bool useTransferFlags;
    const char* kernelRelease;
    long expected;
  };
  const Case cases[] = {
      {"trunc and waitall", kTransferTrunc | kTransferWaitAll, true, "6.1.0",
       MSG_TRUNC | MSG_WAITALL},
      {"not asked to use them", kTransferTrunc | kTransferWaitAll, false, "6.1.0", 0},
      {"kernel without truncation", kTransferTrunc | kTransferWaitAll, true,
       "4.4.0-19041-Microsoft", MSG_WAITALL},
      {"trunc alone", kTransferTrunc, true, "6.1.0", MSG_TRUNC},
      {"write-only bits", kTransferMsgMore | kTransferNoDelay, true, "6.1.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_ = std::make_shared<FakeSocketApi>();
    // Set before connectTo() creates and opens the socket, so the release is already in place
    // whenever the socket asks for it.
    api_->setKernelRelease(c.kernelRelease);
    connectTo("127.0.0.1", c.flags);
    // The peer sends nothing in this test, so a real recv() would wait for the time-out. The
    // scripted result answers at once, and only the recorded arguments matter.
    api_->script("recv", 4);
    char buffer[8];
    IoResult got = socket_->read(buffer, sizeof(buffer), OnEagain::Fail,
                                 c.useTransferFlags ? TransferFlagsUse::On : TransferFlagsUse::Off);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.bytes, 4);
    auto reads = api_->callsTo("recv");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].flags, c.expected);
    EXPECT_EQ(reads[0].length, sizeof(buffer));
    TearDown();
  }
}

// On TCP, MSG_TRUNC asks the kernel to discard received bytes instead of copying them. EINVAL and
// EOPNOTSUPP count as a refusal of the flag, and the same read() tries again without it. Another
// error, here ECONNRESET, goes to the caller after a single recv().
TEST_F(SocketIntegrationTest, RefusedTruncationFallsBackToPlainReads) {
  struct Case {
    int error;
    bool fallsBack;
  };
  for (const Case& c : {Case{EINVAL, true}, Case{EOPNOTSUPP, true}, Case{ECONNRESET, false}}) {
    SCOPED_TRACE(c.error);
    api_ = std::make_shared<FakeSocketApi>();
    api_->setKernelRelease("6.1.0");
    connectTo("127.0.0.1", kTransferTrunc);
    // Eight bytes feed two reads of four: the retry inside the first read takes "abcd" and the
    // second read takes "efgh". With fewer bytes the second read would have to wait.
    ASSERT_EQ(::send(peer_, "abcdefgh", 8, 0), 8);
    // One step covers one call, so only the first recv() is refused and the retry reaches the
    // kernel.
    api_->script("recv", -1, c.error);
    char buffer[4] = {};
    IoResult first = socket_->read(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::On);
    EXPECT_EQ(first.ok, c.fallsBack);
    if (c.fallsBack) {
      EXPECT_EQ(first.bytes, 4);
      // Copied out, since the kernel would not discard them.
      EXPECT_EQ(std::string(buffer, 4), "abcd");
      EXPECT_TRUE(socket_->read(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::On).ok);
      EXPECT_TRUE(logger_->contains("Receive with MSG_TRUNC refused"));
    } else {
      EXPECT_EQ(first.error.subCode(), static_cast<uint32_t>(ECONNRESET));
    }
    // With a fallback three calls are recorded: the refused one with MSG_TRUNC, its retry with 0
    // and the second read with 0. That last 0 shows that the socket remembers the refusal,
    // although the caller still passes TransferFlagsUse::On.
    std::vector<long> flags;
    for (const auto& call : api_->callsTo("recv")) flags.push_back(call.flags);
    // After a refusal, neither the retry nor any later read asks for truncation again.
    const std::vector<long> expected =
        c.fallsBack ? std::vector<long>{MSG_TRUNC, 0, 0} : std::vector<long>{MSG_TRUNC};
    EXPECT_EQ(flags, expected);
    TearDown();
    peer_ = -1;
  }
}

// MSG_MORE is passed only by the pointer form when it is told to use the transfer flags; the text
// and vector forms leave it out although kTransferMsgMore is set. MSG_NOSIGNAL is there in each
// case: without it, writing to a connection the peer has closed could raise SIGPIPE and end the
// process.
TEST_F(SocketIntegrationTest, WriteFlagsFollowTheTransferFlags) {
  connectTo("127.0.0.1", kTransferMsgMore);
  const std::vector<uint8_t> bytes = {1, 2, 3};
  struct Case {
    const char* name;
    std::function<IoResult()> write;
    long expected;
  };
  const Case cases[] = {
      {"pointer with transfer flags",
       [&] { return socket_->write(bytes.data(), 3, OnEagain::Fail, TransferFlagsUse::On); },
       MSG_NOSIGNAL | MSG_MORE},
      {"pointer without",
       [&] { return socket_->write(bytes.data(), 3, OnEagain::Fail, TransferFlagsUse::Off); },
       MSG_NOSIGNAL},
      {"text form", [&] { return socket_->write(std::string("abc"), OnEagain::Fail); },
       MSG_NOSIGNAL},
      {"vector form", [&] { return socket_->write(bytes, OnEagain::Fail); }, MSG_NOSIGNAL},
  };
  // Pins the Linux values: 0x4000 for MSG_NOSIGNAL and 0x8000 for MSG_MORE give 0xC000 together.
  EXPECT_EQ(MSG_NOSIGNAL | MSG_MORE, 0xC000);
  for (const Case& c : cases) {
    api_->script("send", 3);
    IoResult sent = c.write();
    EXPECT_TRUE(sent.ok) << c.name;
    EXPECT_EQ(sent.bytes, 3) << c.name;
    // The table is shared by the four cases, so the last recorded send() is the one this case
    // made.
    EXPECT_EQ(api_->callsTo("send").back().flags, c.expected) << c.name;
  }
}

TEST_F(SocketIntegrationTest, NoDelayAndBufferSizesAreSetAtOpen) {
  LoopbackPeer listener("127.0.0.1", SOCK_STREAM);
  // The send size is 131072 and the receive size 65536. They differ so that swapping the two would
  // show up in the recorded options and in the log lines.
  auto socket = makeSocket("127.0.0.1", listener.port(), 0, 131072, 65536);
  socket->setTransferFlags(kTransferNoDelay);
  ASSERT_TRUE(socket->open().ok);
  ASSERT_EQ(api_->setsockoptCalls(TCP_NODELAY).size(), 1u);
  // The record keeps one flags field for all calls, and its content depends on the call: the level
  // for setsockopt(), the time-out for poll(), the family for socket(), the request for ioctl(),
  // the command for fcntl() and the direction for shutdown().
  EXPECT_EQ(api_->setsockoptCalls(TCP_NODELAY)[0].flags, IPPROTO_TCP);
  ASSERT_EQ(api_->setsockoptCalls(SO_RCVBUF).size(), 1u);
  EXPECT_EQ(decode<int>(api_->setsockoptCalls(SO_RCVBUF)[0].value), 65536);
  ASSERT_EQ(api_->setsockoptCalls(SO_SNDBUF).size(), 1u);
  EXPECT_EQ(decode<int>(api_->setsockoptCalls(SO_SNDBUF)[0].value), 131072);
  EXPECT_TRUE(logger_->contains("Setting receive buffer size to 65536"));
  EXPECT_TRUE(logger_->contains("Setting send buffer size to 131072"));
}

// Splits the options by how the open treats their failure. Without TCP_NODELAY or a buffer size
// the connection still works, so those failures are logged and the open goes on. SO_REUSEADDR and
// the two time-outs make it fail, and the error carries the errno of the refused call.
TEST_F(SocketIntegrationTest, OptionFailures) {
  struct Case {
    const char* name;
    int option;
    bool opens;
    const char* logged;
  };
  const Case cases[] = {
      {"nodelay is only logged", TCP_NODELAY, true, "Error setting TCP NODELAY (Invalid argument)"},
      {"receive buffer is only logged", SO_RCVBUF, true,
       "Error setting receive buffer size (Invalid argument)"},
      {"send buffer is only logged", SO_SNDBUF, true,
       "Error setting send buffer size (Invalid argument)"},
      {"reuse address fails the open", SO_REUSEADDR, false, nullptr},
      {"receive time-out fails the open", SO_RCVTIMEO, false,
       "setsockopt rcvtimeo failed (Invalid argument)"},
      {"send time-out fails the open", SO_SNDTIMEO, false,
       "setsockopt sndtimeo failed (Invalid argument)"},
  };
  LoopbackPeer listener("127.0.0.1", SOCK_STREAM);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_ = std::make_shared<FakeSocketApi>();
    // The last argument ties the step to one option, so the other setsockopt() calls of the same
    // open go through as usual.
    api_->script("setsockopt", -1, EINVAL, c.option);
    // Real buffer sizes and the no-delay flag are needed here: with kKeepSize or no flag, the
    // socket would skip those options and their scripted failure would never be used.
    auto socket = makeSocket("127.0.0.1", listener.port(), 0, 1024, 1024);
    socket->setTransferFlags(kTransferNoDelay);
    StatusResult opened = socket->open();
    EXPECT_EQ(opened.ok, c.opens);
    // Shows that the refused option was really requested. Otherwise a socket that never set the
    // option would pass the cases in which the open succeeds.
    EXPECT_EQ(api_->unusedSteps(), 0u);
    if (!c.opens) {
      EXPECT_EQ(opened.error.code(), 25u);
      EXPECT_EQ(opened.error.subCode(), static_cast<uint32_t>(EINVAL));
      EXPECT_FALSE(socket->isOpen());
      // A failed open gives its descriptor back itself, exactly once; the caller does not need to
      // call close().
      EXPECT_EQ(api_->count("close"), 1u);
    }
    if (c.logged) {
      EXPECT_TRUE(logger_->contains(c.logged));
    }
    // The cases share one listener, so a connection made in this round is taken off its queue
    // before the next. Only a successful open is worth waiting for; after a failed one the wait is
    // 0.
    int accepted = listener.accept(nullptr, c.opens ? Testing::kEventWaitMillis : 0);
    if (accepted >= 0) ::close(accepted);
  }
}

// A scripted EINPROGRESS makes the socket wait with poll(), and a poll() result of 0 means that
// the time ran out, so the test itself does not wait. The time-out is given in seconds and passed
// on in milliseconds: 7 becomes 7000, and 0 stands for the default of three seconds, 3000.
TEST_F(SocketIntegrationTest, ConnectTimeoutWaitsWithPoll) {
  struct Case {
    uint8_t timeout;
    long pollMillis;
  };
  for (const Case& c : {Case{0, 3000}, Case{7, 7000}}) {
    SCOPED_TRACE(static_cast<int>(c.timeout));
    api_ = std::make_shared<FakeSocketApi>();
    api_->script("connect", -1, EINPROGRESS);
    api_->script("poll", 0);
    auto socket = makeSocket("127.0.0.1", 9, c.timeout);
    StatusResult opened = socket->open();
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error.code(), 17u);
    EXPECT_EQ(opened.error.message(), "Timeout occurred in connect.");
    EXPECT_TRUE(logger_->contains("Timeout occurred in connect."));
    ASSERT_EQ(api_->count("poll"), 1u);
    EXPECT_EQ(api_->callsTo("poll")[0].flags, c.pollMillis);
    EXPECT_FALSE(socket->isOpen());
    EXPECT_EQ(api_->count("close"), 1u);
  }
}

// A signal during the wait is no failure, so EINTR leads to a second poll(). ENOMEM then ends the
// open, and its errno, not the earlier EINTR, becomes the subCode. Two recorded poll() calls prove
// that the first was repeated once.
TEST_F(SocketIntegrationTest, PollInterruptedIsRepeatedAndPollErrorsFail) {
  LoopbackPeer listener("127.0.0.1", SOCK_STREAM);
  api_->script("connect", -1, EINPROGRESS);
  api_->script("poll", -1, EINTR);
  api_->script("poll", -1, ENOMEM);
  auto socket = makeSocket("127.0.0.1", listener.port());
  StatusResult opened = socket->open();
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.error.subCode(), static_cast<uint32_t>(ENOMEM));
  EXPECT_EQ(api_->count("poll"), 2u);
  EXPECT_TRUE(logger_->contains("Error connecting: 12 - Cannot allocate memory"));
}

// The connect's outcome is read with getsockopt through the seam, so its failures
// can be scripted like any other call's.
TEST_F(SocketIntegrationTest, PendingConnectErrorsAreReadThroughTheSeam) {
  // A poll() result of 1 says only that the connect has finished, not that it worked; the outcome
  // has to be read from SO_ERROR. That can go wrong in two ways. If getsockopt() itself fails, its
  // errno is reported, here 88. If it succeeds but delivers a pending error, that value is
  // reported, here 111.
  struct Case {
    const char* name;
    long result;
    int error;
    int pending;
    uint32_t subCode;
    const char* logged;
  };
  const Case cases[] = {
      {"SO_ERROR unreadable", -1, ENOTSOCK, 0, ENOTSOCK,
       "Error in getsockopt() 88 - Socket operation on non-socket"},
      {"refused after the wait", 0, 0, ECONNREFUSED, ECONNREFUSED,
       "Error in connection: 111 - Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_ = std::make_shared<FakeSocketApi>();
    api_->script("connect", -1, EINPROGRESS);
    api_->script("poll", 1);
    FakeSocketApi::Step read;
    read.name = "getsockopt";
    read.result = c.result;
    read.error = c.error;
    read.option = SO_ERROR;
    // The bytes the fake hands back as the option's value: the int that getsockopt() would have
    // written.
    read.data.assign(reinterpret_cast<const char*>(&c.pending), sizeof c.pending);
    api_->script(read);
    auto socket = makeSocket("127.0.0.1", 9);
    StatusResult opened = socket->open();
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error.subCode(), c.subCode);
    EXPECT_TRUE(logger_->contains(c.logged));
    EXPECT_EQ(api_->unusedSteps(), 0u);
    EXPECT_FALSE(socket->isOpen());
  }
}

// An fd_set holds only descriptors below FD_SETSIZE, so waiting for a connect with select() would
// break for higher numbers. The test moves the socket above that limit and still expects a working
// connection.
TEST_F(SocketIntegrationTest, DescriptorsAboveTheSelectLimitConnect) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // With an FD_SETSIZE of 1024, as in glibc, this is 1040. The test then needs a limit of at least
  // 1048 and asks for 1104, leaving room for the accepted descriptor and others opened meanwhile.
  const int wanted = FD_SETSIZE + 16;
  if (limit.rlim_cur < static_cast<rlim_t>(wanted + 8)) {
    // A process may raise its soft limit up to the hard limit without privileges, so the request
    // is capped there.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, wanted + 64);
    setrlimit(RLIMIT_NOFILE, &limit);
    // Reads the limit back because setrlimit() may have been refused; the check below then skips
    // the test instead of failing it.
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < static_cast<rlim_t>(wanted + 8)) GTEST_SKIP() << "descriptor limit too low";
  api_->moveDescriptorsTo(wanted);
  connectTo("127.0.0.1");
  EXPECT_GE(socket_->fd(), FD_SETSIZE);
  EXPECT_EQ(socket_->write(std::string("PING"), OnEagain::Fail).bytes, 4);
  EXPECT_EQ(Testing::receiveSome(peer_), "PING");
}

// Nobody listens on the port, so the kernel refuses the connection at once. The socket reports the
// system's own text as the message and ECONNREFUSED as the subCode, for both address families.
TEST_F(SocketIntegrationTest, RefusedConnection) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    auto socket = makeSocket(address, Testing::unusedPort(address));
    StatusResult opened = socket->open();
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error.code(), 25u);
    EXPECT_EQ(opened.error.subCode(), static_cast<uint32_t>(ECONNREFUSED));
    EXPECT_EQ(opened.error.message(), "Connection refused");
    EXPECT_FALSE(socket->isOpen());
    EXPECT_FALSE(socket->isConnected());
    EXPECT_TRUE(logger_->contains("Connection refused"));
  }
}

// The second open is turned down before it creates a descriptor, hence the single socket() call.
// The same descriptor and a transfer that still arrives show that the refusal did not disturb the
// running connection.
TEST_F(SocketIntegrationTest, OpeningAnOpenSocketFailsAndKeepsTheConnection) {
  connectTo("127.0.0.1");
  int fd = socket_->fd();
  StatusResult again = socket_->open();
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error.code(), 17u);
  EXPECT_EQ(again.error.message(), "Failed to open socket -- socket has already been initialized.");
  EXPECT_TRUE(logger_->contains("Failed to open socket -- socket has already been initialized."));
  EXPECT_EQ(socket_->fd(), fd);
  EXPECT_TRUE(socket_->isConnected());
  EXPECT_EQ(socket_->write(std::string("STILL"), OnEagain::Fail).bytes, 5);
  EXPECT_EQ(Testing::receiveSome(peer_), "STILL");
  EXPECT_EQ(api_->count("socket"), 1u);
}

TEST_F(SocketIntegrationTest, NoDestinationAddress) {
  auto exhausted = ResolvedAddresses::fromNumeric({"127.0.0.1"});
  // Steps past the only entry, so this list is not empty but has no address left. The cases are
  // therefore a null list, a used-up list and a list that never had an entry.
  exhausted->next();
  const std::shared_ptr<ResolvedAddresses> cases[] = {nullptr, exhausted,
                                                      ResolvedAddresses::fromNumeric({})};
  for (const auto& addresses : cases) {
    Posix::Socket socket(api_, addresses, 9, 0, kKeepSize, kKeepSize);
    StatusResult opened = socket.open();
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error.code(), 19u);
    EXPECT_EQ(opened.error.message(), "No destination address provided");
    EXPECT_EQ(socket.destinationAddress(), "");
  }
  EXPECT_TRUE(logger_->contains("Cannot open connection - no destination address."));
  // The address is checked first, so a failed open of this kind has no descriptor to release.
  EXPECT_EQ(api_->count("socket"), 0u);
}

// A time-out of a blocking transfer also arrives as EAGAIN. With OnEagain::Succeed the result is
// ok with 0 bytes, and for a read that looks the same as the peer's close, so a caller who
// tolerates EAGAIN cannot take 0 bytes as the end. With OnEagain::Fail the errno, 11, is in the
// subCode.
TEST_F(SocketIntegrationTest, WouldBlockIsToleratedOnlyWhenAsked) {
  connectTo("127.0.0.1");
  struct Case {
    bool reading;
    bool tolerate;
  };
  for (const Case& c :
       {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(std::string(c.reading ? "read" : "write") + (c.tolerate ? " tolerated" : ""));
    api_->script(c.reading ? "recv" : "send", -1, EAGAIN);
    char buffer[4] = {};
    IoResult result = c.reading ? socket_->read(buffer, sizeof(buffer),
                                                c.tolerate ? OnEagain::Succeed : OnEagain::Fail,
                                                TransferFlagsUse::Off)
                                : socket_->write(buffer, sizeof(buffer),
                                                 c.tolerate ? OnEagain::Succeed : OnEagain::Fail,
                                                 TransferFlagsUse::Off);
    EXPECT_EQ(result.ok, c.tolerate);
    EXPECT_EQ(result.bytes, 0);
    if (!c.tolerate) {
      EXPECT_EQ(result.error.code(), 25u);
      EXPECT_EQ(result.error.subCode(), 11u);
    }
  }
  auto lines = logger_->lines();
  int tolerated = 0;
  for (const auto& line : lines) {
    if (line.message == "Received EAGAIN, not counting as error.") {
      EXPECT_EQ(line.level, LogInfo);
      ++tolerated;
    }
  }
  // Two of the four rounds tolerate the error, one reading and one writing, and each logs the line
  // once, at information level.
  EXPECT_EQ(tolerated, 2);
  EXPECT_TRUE(logger_->contains("Receive error: 11 (Resource temporarily unavailable)"));
  EXPECT_TRUE(logger_->contains("Write error: 11 (Resource temporarily unavailable)"));
}

// What the send queue holds is what the peer has not acknowledged: a peer that
// stops reading leaves the bytes that did not fit its window there, and the
// count falls back to 0 once it reads them. Unknown without a connection or
// when the query fails.
TEST_F(SocketIntegrationTest, UnacknowledgedBytesFollowTheSendQueue) {
  connectTo("127.0.0.1");
  EXPECT_EQ(socket_->unacknowledgedBytes(), 0);

  // Writes until the kernel takes no more: past the peer's window, what is
  // written stays in the send queue, unacknowledged.
  const int flags = ::fcntl(socket_->fd(), F_GETFL);
  ::fcntl(socket_->fd(), F_SETFL, flags | O_NONBLOCK);
  // Blocks of 1 MiB and at most 256 rounds put an upper bound of 256 MiB on the loop, should the
  // kernel go on taking data.
  std::vector<uint8_t> block(1 << 20, 'x');
  int64_t written = 0;
  for (int i = 0; i < 256; ++i) {
    const IoResult result =
        socket_->write(block.data(), block.size(), OnEagain::Succeed, TransferFlagsUse::Off);
    ASSERT_TRUE(result.ok);
    // The descriptor is non-blocking for now, so a full send queue gives EAGAIN, which
    // OnEagain::Succeed turns into ok with 0 bytes. A block may also be taken in part, which is
    // why the returned counts are added up and not the block sizes.
    if (result.bytes == 0) break;
    written += result.bytes;
  }
  ::fcntl(socket_->fd(), F_SETFL, flags);
  const int64_t queued = socket_->unacknowledgedBytes();
  EXPECT_GT(queued, 0);
  // Part of what was written may already sit acknowledged in the peer's receive buffer, so the
  // queue can hold less than the total but never more.
  EXPECT_LE(queued, written);

  std::vector<uint8_t> sink(1 << 20);
  int64_t drained = 0;
  EXPECT_TRUE(Testing::waitUntil(
      [&] {
        // The condition is evaluated repeatedly, so drained adds up over the attempts.
        // MSG_DONTWAIT ends each attempt when nothing is waiting, which leaves the time limit to
        // waitUntil().
        ssize_t got;
        while ((got = ::recv(peer_, sink.data(), sink.size(), MSG_DONTWAIT)) > 0) drained += got;
        // Both parts are needed: the last acknowledgement can reach the sender a moment after the
        // peer has read the last byte.
        return drained == written && socket_->unacknowledgedBytes() == 0;
      },
      Testing::Millis(Testing::kEventWaitMillis)));
  EXPECT_EQ(drained, written);

  // A failed query gives -1 and not 0, because 0 means that the peer has acknowledged everything.
  api_->script("ioctl", -1, ENOTTY);
  EXPECT_EQ(socket_->unacknowledgedBytes(), -1);
  socket_->close();
  EXPECT_EQ(socket_->unacknowledgedBytes(), -1);
}

// What the peer sent and nobody read yet is counted, and a read of that many
// returns it at once. Unknown without a connection or when the query fails.
TEST_F(SocketIntegrationTest, UnreadBytesAreWhatWaitsInTheReceiveQueue) {
  connectTo("127.0.0.1");
  EXPECT_EQ(socket_->unreadBytes(), 0);
  const std::string sent = "PONG 1\nPONG 2\n";
  ASSERT_EQ(::send(peer_, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  // Loopback delivery is not instant from the socket's point of view, so the test waits until the
  // count reaches all 14 bytes: two lines of seven, newlines included.
  EXPECT_TRUE(Testing::waitUntil(
      [&] { return socket_->unreadBytes() == static_cast<int64_t>(sent.size()); },
      Testing::Millis(Testing::kEventWaitMillis)));
  std::vector<uint8_t> buffer(sent.size());
  const IoResult read =
      socket_->read(buffer.data(), buffer.size(), OnEagain::Fail, TransferFlagsUse::Off);
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.bytes, static_cast<int64_t>(sent.size()));
  EXPECT_EQ(socket_->unreadBytes(), 0);

  api_->script("ioctl", -1, ENOTTY);
  EXPECT_EQ(socket_->unreadBytes(), -1);
  socket_->close();
  EXPECT_EQ(socket_->unreadBytes(), -1);
}

// A stop and continue of the process (Ctrl-Z, then fg) interrupts a blocked call
// before it moved anything: the call is made again and the connection lives on.
TEST_F(SocketIntegrationTest, InterruptedTransfersAreMadeAgain) {
  // Each direction gets two scripted EINTR results in a row, so a socket that repeats a call only
  // once would fail. The third call reaches the kernel and moves the four bytes, hence the count
  // of three above the earlier one.
  connectTo("127.0.0.1", kTransferTrunc);
  for (const char* call : {"recv", "send"}) {
    SCOPED_TRACE(call);
    const size_t before = api_->count(call);
    api_->script(call, -1, EINTR);
    api_->script(call, -1, EINTR);
    char buffer[4] = {'P', 'I', 'N', 'G'};
    const bool reading = std::string(call) == "recv";
    if (reading) {
      // Sent before the read starts, so that the third recv() finds data instead of waiting.
      ASSERT_EQ(::send(peer_, "PONG", 4, 0), 4);
    }
    const IoResult result =
        reading ? socket_->read(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::Off)
                : socket_->write(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::Off);
    ASSERT_TRUE(result.ok) << result.error.message();
    EXPECT_EQ(result.bytes, 4);
    EXPECT_EQ(api_->count(call), before + 3);
  }
  EXPECT_EQ(Testing::receiveSome(peer_), "PING");
  EXPECT_TRUE(socket_->isConnected());
  EXPECT_FALSE(logger_->contains("Receive error: 4 (Interrupted system call)"));
  EXPECT_FALSE(logger_->contains("Write error: 4 (Interrupted system call)"));
}

// The kernel's counts of a connection: what the peer acknowledged of ours, and
// what arrived of the peer's before this side read any of it.
TEST_F(SocketIntegrationTest, TcpCountersCountWhatTheKernelCarried) {
  connectTo("127.0.0.1");
  // The handshake counts too: what the connection carried is measured from here.
  const int64_t before = socket_->tcpCounters().acknowledged;
  // Unknown counters are -1, so this makes sure that the running kernel reports acknowledged bytes
  // before the test relies on a difference.
  ASSERT_GE(before, 0);
  const std::string ours(100000, 'u');
  ASSERT_TRUE(socket_->write(ours, OnEagain::Fail).ok);
  std::string drained;
  while (drained.size() < ours.size()) drained += Testing::receiveSome(peer_);
  // This side never reads these 50000 bytes. That receivedInOrder reaches them anyway shows that
  // it counts arrivals, not what the program has taken out.
  const std::string theirs(50000, 'd');
  ASSERT_EQ(::send(peer_, theirs.data(), theirs.size(), 0), static_cast<ssize_t>(theirs.size()));

  TcpCounters counters;
  EXPECT_TRUE(Testing::waitUntil(
      [&] {
        // Acknowledgements and arrivals are counted as the kernel handles the segments, so the
        // counters are read again until both totals fit. The last set stays in counters for the
        // checks below.
        counters = socket_->tcpCounters();
        return counters.acknowledged - before == 100000 && counters.receivedInOrder == 50000;
      },
      Testing::Millis(Testing::kEventWaitMillis)))
      << counters.acknowledged << " acknowledged, " << counters.receivedInOrder << " received";
  EXPECT_GT(counters.segmentsReceived, 0);
  EXPECT_EQ(counters.outOfOrderSegments, 0);
  EXPECT_EQ(counters.selectivelyAcknowledged, 0);
  EXPECT_GT(counters.segmentSize, 0);
  EXPECT_GT(counters.receiveBuffer, 0);

  // A kernel whose record ends before the newer counters leaves them unknown;
  // a record that cannot be read leaves everything but the buffer unknown.
  api_->script({"getsockopt", 0, 0, TCP_INFO, std::string(104, '\0')});
  // The scripted record has 104 bytes, all zero. Counters beyond its end must come out as -1,
  // since a 0 would claim that nothing was carried. The buffer size is still positive, so it does
  // not come from this record.
  counters = socket_->tcpCounters();
  EXPECT_EQ(counters.acknowledged, -1);
  EXPECT_EQ(counters.segmentsReceived, -1);
  EXPECT_EQ(counters.outOfOrderSegments, -1);
  EXPECT_GT(counters.receiveBuffer, 0);
  api_->script("getsockopt", -1, EBADF, TCP_INFO);
  counters = socket_->tcpCounters();
  EXPECT_EQ(counters.receivedInOrder, -1);

  // Without a connection the buffer size is unknown too, unlike after a TCP_INFO query that failed
  // on an open socket.
  socket_->close();
  counters = socket_->tcpCounters();
  EXPECT_EQ(counters.acknowledged, -1);
  EXPECT_EQ(counters.receiveBuffer, -1);
}

// A socket that was never opened logs each refused transfer; one that was closed stays silent. A
// thread may still try a transfer after another thread's close, and that is an expected end, not
// something to report.
TEST_F(SocketIntegrationTest, TransfersNeedAConnection) {
  auto socket = makeSocket("127.0.0.1", 9);
  char buffer[4];
  IoResult read = socket->read(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::Off);
  EXPECT_EQ(read.error.code(), 20u);
  EXPECT_EQ(read.error.message(), "Cannot read from uninitialized socket.");
  IoResult written = socket->write(std::string("x"), OnEagain::Fail);
  EXPECT_EQ(written.error.code(), 20u);
  EXPECT_EQ(written.error.message(), "Cannot write to uninitialized socket.");
  EXPECT_EQ(logger_->lines().size(), 2u);

  // After a close the same failures are quiet, also after the socket is opened again.
  connectTo("127.0.0.1");
  socket_->close();
  size_t before = logger_->lines().size();
  EXPECT_EQ(
      socket_->read(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::Off).error.code(),
      20u);
  EXPECT_EQ(socket_->write(std::string("x"), OnEagain::Fail).error.code(), 20u);
  // The open succeeds, as the listener is still there, yet the socket does not count as connected
  // and transfers go on failing. A close is therefore final for transfers, and a new connection
  // needs a new object.
  EXPECT_TRUE(socket_->open().ok);
  EXPECT_FALSE(socket_->isConnected());
  EXPECT_EQ(
      socket_->read(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::Off).error.code(),
      20u);
  EXPECT_EQ(logger_->lines().size(), before);
  // Both sockets share this table, so the zero covers all transfers above: each was refused before
  // it reached a system call.
  EXPECT_EQ(api_->count("recv") + api_->count("send"), 0u);
}

TEST_F(SocketIntegrationTest, BindsToALocalAddress) {
  struct Case {
    const char* destination;
    const char* source;
  };
  // On Linux the whole IPv4 loopback block is local, so the first case can use a source that
  // differs from the default and would not appear without a binding. IPv6 has a single loopback
  // address, so source and destination are equal there.
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.2"}, Case{"::1", "::1"}}) {
    SCOPED_TRACE(c.source);
    connectTo(c.destination, 0, 0, SourceBinding(SourceBinding::kAddress, c.source));
    // The source is checked from both ends: as the peer saw it in accept(), and as the kernel
    // reports it for the socket's own descriptor.
    EXPECT_EQ(peerAddress_, c.source);
    EXPECT_EQ(Testing::localAddress(socket_->fd()), c.source);
    TearDown();
  }
}

TEST_F(SocketIntegrationTest, BindsToAnInterfaceByItsAddressWhenTheDeviceOptionIsRefused) {
  // Whether SO_BINDTODEVICE is allowed depends on privileges and the kernel. The scripted EPERM
  // gives the same path on each machine: the socket looks up the interface's address with an
  // ioctl() and binds to that address.
  api_->script("setsockopt", -1, EPERM, SO_BINDTODEVICE);
  connectTo("127.0.0.1", 0, 0, SourceBinding(SourceBinding::kInterface, "lo"));
  auto device = api_->setsockoptCalls(SO_BINDTODEVICE);
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ(device[0].value, "lo");
  auto ioctls = api_->callsTo("ioctl");
  ASSERT_EQ(ioctls.size(), 1u);
  // Both sides are cast to the same unsigned type, because the record stores the request in a
  // signed field.
  EXPECT_EQ(static_cast<unsigned long>(ioctls[0].flags), static_cast<unsigned long>(SIOCGIFADDR));
  // The temporary socket asked for the address is closed again.
  auto sockets = api_->callsTo("socket");
  // The first socket() belongs to the connection and the second to the address lookup. The
  // connection is still open at this point, so the one recorded close must name the descriptor
  // that the ioctl() used.
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(sockets[1].flags, AF_INET);
  EXPECT_EQ(api_->callsTo("close").size(), 1u);
  EXPECT_EQ(api_->callsTo("close")[0].fd, ioctls[0].fd);
  EXPECT_EQ(peerAddress_, "127.0.0.1");
}

TEST_F(SocketIntegrationTest, BindingFailures) {
  struct Case {
    const char* name;
    SourceBinding binding;
    bool refuseDevice;
    uint32_t code;
    uint32_t subCode;
    const char* message;
  };
  // Kind 1 names an interface, kind 2 an address. A Linux interface name has at most 15 characters
  // plus the terminator, so 16 cannot be looked up and the EPERM of the device option stays as the
  // result. The unknown name gets as far as the lookup and reports ENODEV. An address that does
  // not parse gets a message of the socket's own with EINVAL; one that parses but is not local
  // gets the system's text from the bind.
  const Case cases[] = {
      {"interface name of 16 characters", SourceBinding(1, "abcdefghijklmnop"), true, 25, EPERM,
       "Operation not permitted"},
      {"unknown interface", SourceBinding(1, "nosuchif0"), true, 25, ENODEV, "No such device"},
      {"unparsable address", SourceBinding(2, "not-an-address"), false, 17, EINVAL,
       "Invalid source address: not-an-address"},
      {"unparsable IPv6 address", SourceBinding(2, "::1::2"), false, 17, EINVAL,
       "Invalid source address: ::1::2"},
      {"address not on this machine", SourceBinding(2, "192.0.2.123"), false, 25, EADDRNOTAVAIL,
       "Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_ = std::make_shared<FakeSocketApi>();
    if (c.refuseDevice) api_->script("setsockopt", -1, EPERM, SO_BINDTODEVICE);
    auto socket = makeSocket("127.0.0.1", 9);
    socket->setSourceBinding(c.binding);
    errno = ENOENT;  // a stale errno must not leak into the result
    StatusResult opened = socket->open();
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error.code(), c.code);
    EXPECT_EQ(opened.error.subCode(), c.subCode);
    EXPECT_EQ(opened.error.message(), c.message);
    // For the unknown interface, whose errno is 19 on Linux, the line reads "Bind failed: [19] No
    // such device".
    EXPECT_TRUE(logger_->contains(std::string("Bind failed: [") + std::to_string(c.subCode) + "] " +
                                  c.message));
    EXPECT_FALSE(socket->isOpen());
    // The binding comes before the connect, so a failure stops the open there and the connection
    // never leaves from an unwanted address.
    EXPECT_EQ(api_->count("connect"), 0u);
  }
}

TEST_F(SocketIntegrationTest, NoBindingForKindNoneOrAnEmptyText) {
  // The first case carries a usable address, but kind 0 ignores it. Had it been applied, the peer
  // would see that address instead of the default source.
  for (const SourceBinding& binding : {SourceBinding(0, "127.0.0.2"), SourceBinding(2, "")}) {
    api_ = std::make_shared<FakeSocketApi>();
    connectTo("127.0.0.1", 0, 0, binding);
    EXPECT_EQ(peerAddress_, "127.0.0.1");
    EXPECT_TRUE(api_->setsockoptCalls(SO_BINDTODEVICE).empty());
    TearDown();
  }
}

// On Linux, closing a descriptor does not wake a thread that is blocked in recv() on it. The close
// therefore calls shutdown() in both directions first, which makes the recv() return, and the
// descriptor is released once the reader is out. The reader gets the error of a closed socket and
// no receive error is logged.
TEST_F(SocketIntegrationTest, CloseFromAnotherThreadWakesABlockedRead) {
  listener_ = std::make_unique<LoopbackPeer>("127.0.0.1", SOCK_STREAM);
  socket_ = makeSocket("127.0.0.1", listener_->port(), 30);  // the time-out is not what wakes it
  ASSERT_TRUE(socket_->open().ok);
  peer_ = listener_->accept();

  std::atomic<bool> done{false};
  IoResult result;
  std::thread reader([&] {
    char buffer[64];
    result = socket_->read(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::Off);
    done = true;
  });
  // Without this the close could run before the read starts. The read would then fail as well, but
  // no blocked call would have been woken and no shutdown() recorded.
  ASSERT_TRUE(api_->waitForCalls("recv", 1));
  auto start = std::chrono::steady_clock::now();
  socket_->close();
  // Far below the 30-s time-out, wide enough for a loaded machine.
  while (!done && secondsSince(start) < 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LT(secondsSince(start), 10.0);
  // result is a plain variable written by the reader, so it may only be looked at after the thread
  // has ended; only done is meant to be read while it runs.
  Testing::joinWithin(reader, "the reader woken by the close");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error.code(), 20u);
  EXPECT_EQ(api_->count("shutdown"), 1u);
  EXPECT_EQ(api_->callsTo("shutdown")[0].flags, SHUT_RDWR);
  EXPECT_EQ(api_->count("close"), 1u);
  EXPECT_EQ(api_->closedWhileInUse(), 0u);
  EXPECT_FALSE(logger_->contains("Receive error"));
}

TEST_F(SocketIntegrationTest, CloseFromAnotherThreadWakesABlockedWrite) {
  listener_ = std::make_unique<LoopbackPeer>("127.0.0.1", SOCK_STREAM);
  // A small send buffer makes the writes block sooner, and the 30-second time-out is too long to
  // be what ends them.
  socket_ = makeSocket("127.0.0.1", listener_->port(), 30, 65536, kKeepSize);
  ASSERT_TRUE(socket_->open().ok);
  peer_ = listener_->accept();  // never reads, so the writes fill the buffers and block

  std::atomic<bool> done{false};
  IoResult result;
  std::thread writer([&] {
    std::vector<uint8_t> block(1 << 20, 'x');
    // Writes go on until one fails. With a peer that never reads, that happens after the close, so
    // result holds the write that was interrupted or the one tried next.
    do {
      result = socket_->write(block.data(), block.size(), OnEagain::Fail, TransferFlagsUse::Off);
    } while (result.ok);
    done = true;
  });
  // This shows only that the first send() has begun, which may still find room in the buffers;
  // hence the pause that follows.
  ASSERT_TRUE(api_->waitForCalls("send", 1));
  // Time for the writes to fill the loopback buffers and block.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  socket_->close();
  // Far below the 30-s time-out, wide enough for a loaded machine.
  while (!done && secondsSince(start) < 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LT(secondsSince(start), 10.0);
  Testing::joinWithin(writer, "the writer woken by the close");
  EXPECT_EQ(result.error.code(), 20u);
  EXPECT_EQ(api_->count("close"), 1u);
  EXPECT_EQ(api_->closedWhileInUse(), 0u);
}

// Here the fake holds the recv() itself, so the reader is certain to be inside the call when
// close() runs. Releasing the descriptor too early would free its number for another open, and the
// reader could then receive from a foreign connection.
TEST_F(SocketIntegrationTest, DescriptorIsReleasedOnlyAfterTheLastCallReturns) {
  connectTo("127.0.0.1");
  FakeSocketApi::Step blocked;
  blocked.name = "recv";
  blocked.block = true;  // returns only once shutdown() names the descriptor
  api_->script(blocked);
  int fd = socket_->fd();
  IoResult result;
  std::thread reader([&] {
    char buffer[8];
    result = socket_->read(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::Off);
  });
  ASSERT_TRUE(api_->waitForCalls("recv", 1));
  socket_->close();
  // The socket counts as closed as soon as close() returns, whether or not the reader has come out
  // of its call yet.
  EXPECT_FALSE(socket_->isOpen());
  Testing::joinWithin(reader, "the reader released by the shutdown");
  EXPECT_EQ(result.error.code(), 20u);
  EXPECT_EQ(api_->closedWhileInUse(), 0u);
  auto closes = api_->callsTo("close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].fd, fd);
}

// Reads and writes hold the descriptor without a lock; a close racing them at any
// point must still close it once, and never while one of them uses it.
TEST_F(SocketIntegrationTest, CloseRacingTransfersClosesOnceAndNeverUnderACall) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    api_ = std::make_shared<FakeSocketApi>();
    connectTo("127.0.0.1");
    // 65536 bytes are enough for 4096 reads of 16 bytes, far more than the 39 transfers that the
    // last round waits for, so lack of data does not hold up the wait.
    std::vector<char> data(1 << 16, 'x');
    ASSERT_EQ(::send(peer_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    std::atomic<int> transfers{0};
    std::atomic<bool> ended{false};
    IoResult last;
    std::thread transferring([&] {
      char buffer[16];
      for (;;) {
        // Alternate, so that both directions meet the close.
        last = transfers % 2
                   ? socket_->write(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::Off)
                   : socket_->read(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::Off);
        if (!last.ok) break;
        ++transfers;
      }
      // Lets the waiting loop below stop if the transfers end early; otherwise it would spin for a
      // count that can no longer be reached.
      ended = true;
    });
    // Closes after a different number of transfers each round.
    while (transfers < round && !ended) std::this_thread::yield();
    socket_->close();
    Testing::joinWithin(transferring, "the transfers ended by the close");
    EXPECT_EQ(last.error.code(), 20u);
    EXPECT_EQ(api_->count("close"), 1u);
    EXPECT_EQ(api_->closedWhileInUse(), 0u);
    TearDown();
    peer_ = -1;
  }
}

// Of two threads closing at the same time, one must do the whole work and the other none of it.
// The single SO_LINGER call shows that the second closer touches the descriptor in no way, not
// merely that it skips close().
TEST_F(SocketIntegrationTest, ConcurrentClosesCloseOnce) {
  for (int round = 0; round < 20; ++round) {
    api_ = std::make_shared<FakeSocketApi>();
    connectTo("127.0.0.1");
    std::atomic<int> ready{0};
    auto closer = [&] {
      ++ready;
      // Each thread spins until both have arrived, which puts the two close() calls as near to
      // each other as possible.
      while (ready < 2) {
      }
      socket_->close();
    };
    std::thread first(closer);
    std::thread second(closer);
    Testing::joinWithin(first, "the first closer");
    Testing::joinWithin(second, "the second closer");
    EXPECT_EQ(api_->count("close"), 1u);
    EXPECT_EQ(api_->setsockoptCalls(SO_LINGER).size(), 1u);
    TearDown();
    peer_ = -1;
  }
}

TEST_F(SocketIntegrationTest, AdoptsAConnectedDescriptor) {
  LoopbackPeer listener("127.0.0.1", SOCK_STREAM);
  // Created non-blocking on purpose, so that the socket has something to change when it takes the
  // descriptor over. The connect may still be in progress when it returns; the accept below
  // confirms that the connection exists.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  peer_ = listener.accept();
  ASSERT_GE(peer_, 0);

  // This constructor takes a descriptor that is already connected, so no open() is needed and
  // there is no destination address to report.
  socket_ = std::make_unique<Posix::Socket>(api_, client);
  EXPECT_TRUE(socket_->isConnected());
  EXPECT_EQ(socket_->fd(), client);
  EXPECT_EQ(socket_->destinationAddress(), "");
  auto fcntls = api_->callsTo("fcntl");
  // The second call writes the status flags back without O_NONBLOCK. The record shows what the
  // socket asked for; the direct fcntl() after it shows what the kernel now has.
  ASSERT_EQ(fcntls.size(), 2u);
  EXPECT_EQ(fcntls[1].flags, F_SETFL);
  EXPECT_EQ(fcntls[1].option & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(client, F_GETFL, 0) & O_NONBLOCK, 0);
  EXPECT_EQ(socket_->write(std::string("ADOPTED"), OnEagain::Fail).bytes, 7);
  EXPECT_EQ(Testing::receiveSome(peer_), "ADOPTED");
}

// Looks up the connection's own address and the interface that carries it. The loopback interface
// has no hardware address, so its MAC is all zeros. Equal counts of getifaddrs() and freeifaddrs()
// show that each list obtained was released.
TEST_F(SocketIntegrationTest, InterfaceInformationOnLoopback) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    connectTo(address);
    InterfaceInfo info = socket_->getInterfaceInfo();
    EXPECT_EQ(info.address, address);
    EXPECT_EQ(info.interfaceName, "lo");
    EXPECT_EQ(info.macAddress, "00:00:00:00:00:00");
    EXPECT_EQ(api_->count("getifaddrs"), api_->count("freeifaddrs"));
    TearDown();
  }
}

TEST_F(SocketIntegrationTest, InterfaceInformationFailures) {
  auto unopened = makeSocket("127.0.0.1", 9);
  EXPECT_EQ(unopened->getInterfaceInfo(), InterfaceInfo());
  ASSERT_FALSE(logger_->lines().empty());
  EXPECT_EQ(logger_->lines().back().level, LogError);
  EXPECT_EQ(logger_->lines().back().message,
            "Trying to get interface information on non-initialized socket.");

  connectTo("127.0.0.1");
  // The failures move from the last step of the lookup to the first. Without the interface list
  // the address is still known and only the name is missing; if getnameinfo() or getsockname()
  // fails, there is no address either.
  api_->script("getifaddrs", -1, ENOMEM);
  InterfaceInfo addressOnly = socket_->getInterfaceInfo();
  EXPECT_EQ(addressOnly.address, "127.0.0.1");
  EXPECT_EQ(addressOnly.interfaceName, "");
  EXPECT_TRUE(logger_->contains("getifaddrs failed: [12] Cannot allocate memory"));

  // getnameinfo() returns its error code directly instead of -1 with errno, so the code is
  // scripted as the result and the log takes its text from gai_strerror().
  api_->script("getnameinfo", EAI_FAIL);
  InterfaceInfo none = socket_->getInterfaceInfo();
  EXPECT_EQ(none.address, "");
  EXPECT_TRUE(logger_->contains(std::string("getnameinfo failed: ") + gai_strerror(EAI_FAIL)));

  api_->script("getsockname", -1, EBADF);
  EXPECT_EQ(socket_->getInterfaceInfo().address, "");

  socket_->close();
  EXPECT_EQ(socket_->getInterfaceInfo(), InterfaceInfo());
}

TEST(InterfaceInfoTest, EqualityAndVpnNames) {
  // The two differ only in the MAC address and still compare equal: address and interface name
  // decide, and a change in either one makes them unequal.
  InterfaceInfo a{"10.0.0.2", "eth0", "00:11:22:33:44:55"};
  InterfaceInfo b{"10.0.0.2", "eth0", "66:77:88:99:AA:BB"};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, (InterfaceInfo{"10.0.0.3", "eth0", ""}));
  EXPECT_NE(a, (InterfaceInfo{"10.0.0.2", "eth1", ""}));

  struct Case {
    const char* name;
    bool vpn;
  };
  const Case cases[] = {{"tun0", true},  {"ppp0", true}, {"utap1", true}, {"ipsec0", true},
                        {"eth0", false}, {"lo", false},  {"", false},     {"wlp3s0", false}};
  for (const Case& c : cases) {
    // Only the name is filled in, so the answer cannot depend on an address or a MAC. An empty
    // name, as left by a failed lookup, does not count as a VPN.
    EXPECT_EQ(isVpnInterface(InterfaceInfo{"", c.name, ""}), c.vpn) << c.name;
  }
}

}  // namespace
}  // namespace Quarn
