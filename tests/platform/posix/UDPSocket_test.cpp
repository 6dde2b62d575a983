/*
 * Runs Posix::UDPSocket against real loopback peers through a FakeSocketApi, which records the
 * socket calls and can replace the next ones with scripted failures. A test makes a socket for the
 * peer's port, opens it, then moves datagrams both ways and checks results, error codes, log lines
 * and recorded calls together. The scripted results have to be queued before the call they are
 * meant for, and the recorded calls belong to the api object that the socket was made with.
 * Time-outs are kept at one second, except where a test needs the wait itself to be long or the
 * default to apply.
 */
#include "platform/posix/UDPSocket.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/platform/CaptureLogger.h"
#include "support/platform/Deadline.h"
#include "support/platform/FakeSocketApi.h"
#include "support/platform/LoopbackPeer.h"

namespace Quarn {
namespace {

using Testing::FakeSocketApi;
using Testing::LoopbackPeer;

// Sends `text` from `fd` to the local end of `target` (same family, loopback).
void sendTo(int fd, int targetFd, const std::string& text) {
  // Large enough for IPv4 and IPv6 alike; getsockname then sets the length to that of the real
  // family, which sendto needs. A failed ASSERT here leaves only this helper, so the calling test
  // goes on and fails at its own read.
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(targetFd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(
      ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), length),
      static_cast<ssize_t>(text.size()));
}

class UDPSocketIntegrationTest : public ::testing::Test {
 protected:
  // Gives back a socket that is not open yet, so that a test can set a source binding or queue a
  // failure first. It takes whatever api_ holds at that moment.
  std::unique_ptr<Posix::UDPSocket> makeSocket(const std::string& address, uint16_t port,
                                               uint8_t timeout = 1) {
    return std::make_unique<Posix::UDPSocket>(api_, ResolvedAddresses::fromNumeric({address}), port,
                                              timeout);
  }

  // Shared with the sockets, so the test can script and count calls while a socket is using it.
  std::shared_ptr<FakeSocketApi> api_ = std::make_shared<FakeSocketApi>();
  Testing::ScopedCaptureLogger logger_;
};

TEST_F(UDPSocketIntegrationTest, ConnectsToItsPeerAndExchangesDatagrams) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    // A new api for each address, put in place before makeSocket: the counts and the at(0) lookups
    // below would otherwise still include the calls of the IPv4 pass, and "connect" would be 2 for
    // "::1".
    api_ = std::make_shared<FakeSocketApi>();
    LoopbackPeer server(address, SOCK_DGRAM);
    ASSERT_TRUE(server.ok());
    // A time-out of 0 selects the default, seen below as 3 seconds in both the receive and the
    // send option.
    auto socket = makeSocket(address, server.port(), 0);
    StatusResult opened = socket->open();
    ASSERT_TRUE(opened.ok) << opened.error.message();
    EXPECT_TRUE(socket->isOpen());
    EXPECT_TRUE(socket->isConnected());
    EXPECT_EQ(api_->count("connect"), 1u);
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
      auto calls = api_->setsockoptCalls(option);
      ASSERT_EQ(calls.size(), 1u);
      timeval timeout{};
      // The option was recorded as raw bytes, so it is copied into a timeval rather than read
      // through a cast pointer.
      std::memcpy(&timeout, calls[0].value.data(), sizeof(timeout));
      EXPECT_EQ(timeout.tv_sec, 3);
    }
    EXPECT_TRUE(api_->setsockoptCalls(SO_SNDBUF).empty());

    EXPECT_EQ(socket->write(std::string("LOSS 1"), OnEagain::Fail).bytes, 6);
    EXPECT_EQ(Testing::receiveSome(server.fd()), "LOSS 1");
    EXPECT_EQ(api_->callsTo("sendto").at(0).flags, 0);

    sendTo(server.fd(), socket->fd(), "ACK");
    char buffer[32];
    IoResult got = socket->read(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::On);
    ASSERT_TRUE(got.ok);
    // The buffer is not initialised, so the text is built from the byte count, here 3, and not
    // from a terminator.
    EXPECT_EQ(std::string(buffer, got.bytes), "ACK");
    // The read asked for TransferFlagsUse::On, yet a datagram call is expected to pass no flags.
    EXPECT_EQ(api_->callsTo("recvfrom").at(0).flags, 0);
  }
}

TEST_F(UDPSocketIntegrationTest, DropsDatagramsFromAnyOtherSender) {
  LoopbackPeer server("127.0.0.1", SOCK_DGRAM);
  LoopbackPeer stranger("127.0.0.1", SOCK_DGRAM);
  auto socket = makeSocket("127.0.0.1", server.port(), 1);
  ASSERT_TRUE(socket->open().ok);

  // The stranger sends first on purpose: a read that took datagrams in order of arrival without
  // checking the sender would return "FORGED".
  sendTo(stranger.fd(), socket->fd(), "FORGED");
  sendTo(server.fd(), socket->fd(), "GENUINE");
  char buffer[32];
  IoResult got = socket->read(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::Off);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(std::string(buffer, got.bytes), "GENUINE");

  // Nothing else arrives: the read waits for the one-second time-out.
  IoResult after = socket->read(buffer, sizeof(buffer), OnEagain::Succeed, TransferFlagsUse::Off);
  // With OnEagain::Succeed a time-out is a success of 0 bytes, so callers must look at the count
  // to tell it from data.
  EXPECT_TRUE(after.ok);
  EXPECT_EQ(after.bytes, 0);
  EXPECT_TRUE(logger_->contains("Received EAGAIN, not counting as error."));
}

TEST_F(UDPSocketIntegrationTest, FailuresAndWouldBlock) {
  // Port 9 is never contacted, because this socket is not opened.
  auto unopened = makeSocket("127.0.0.1", 9);
  char buffer[8] = {};
  EXPECT_EQ(
      unopened->read(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::Off).error.message(),
      "Cannot read from uninitialized socket.");
  EXPECT_EQ(unopened->write(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::Off)
                .error.message(),
            "Cannot write to uninitialized socket.");
  EXPECT_TRUE(logger_->contains("Cannot read from uninitialized socket."));
  EXPECT_TRUE(logger_->contains("Cannot write to uninitialized socket."));

  LoopbackPeer server("127.0.0.1", SOCK_DGRAM);
  auto socket = makeSocket("127.0.0.1", server.port());
  ASSERT_TRUE(socket->open().ok);
  StatusResult again = socket->open();
  // Opening a socket that is already open is refused with code 17, and the socket stays usable for
  // the steps below.
  EXPECT_EQ(again.error.code(), 17u);

  // Scripted results are used up in order, per function: the first EAGAIN meets the read that
  // tolerates it, the second the read that does not.
  api_->script("recvfrom", -1, EAGAIN);
  api_->script("recvfrom", -1, EAGAIN);
  api_->script("sendto", -1, EAGAIN);
  api_->script("sendto", -1, ENOBUFS);
  EXPECT_TRUE(socket->read(buffer, sizeof(buffer), OnEagain::Succeed, TransferFlagsUse::Off).ok);
  IoResult read = socket->read(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::Off);
  // The sub-code carries errno; EAGAIN is 11 on Linux.
  EXPECT_EQ(read.error.subCode(), 11u);
  EXPECT_TRUE(socket->write(buffer, sizeof(buffer), OnEagain::Succeed, TransferFlagsUse::Off).ok);
  IoResult written =
      socket->write(buffer, sizeof(buffer), OnEagain::Succeed, TransferFlagsUse::Off);
  // OnEagain::Succeed forgives EAGAIN alone, so ENOBUFS still comes back as an error.
  EXPECT_EQ(written.error.subCode(), static_cast<uint32_t>(ENOBUFS));
  EXPECT_TRUE(logger_->contains("recvfrom failed: Resource temporarily unavailable"));
  EXPECT_TRUE(logger_->contains("sendto failed: No buffer space available"));
  int warnings = 0;
  for (const auto& line : logger_->lines()) {
    if (line.message == "Received EAGAIN, not counting as error.") {
      EXPECT_EQ(line.level, LogWarning);
      ++warnings;
    }
  }
  // One warning from the tolerated read and one from the tolerated write; the two failing calls
  // log an error text instead.
  EXPECT_EQ(warnings, 2);

  // The open socket above already has its descriptor, so this failure waits for the open of
  // noDescriptor.
  api_->script("socket", -1, EMFILE);
  auto noDescriptor = makeSocket("127.0.0.1", server.port());
  EXPECT_EQ(noDescriptor->open().error.subCode(), static_cast<uint32_t>(EMFILE));
  EXPECT_TRUE(logger_->contains("Error opening UDP socket -- Too many open files"));

  Posix::UDPSocket noAddress(api_, nullptr, 9, 1);
  EXPECT_EQ(noAddress.open().error.code(), 19u);
}

TEST_F(UDPSocketIntegrationTest, InterruptedDatagramCallsAreMadeAgain) {
  LoopbackPeer server("127.0.0.1", SOCK_DGRAM);
  auto socket = makeSocket("127.0.0.1", server.port());
  ASSERT_TRUE(socket->open().ok);
  // The first sendto is interrupted and the repeat reaches the peer, which gives the count of 2
  // below.
  api_->script("sendto", -1, EINTR);
  EXPECT_EQ(socket->write(std::string("LOSS 1"), OnEagain::Fail).bytes, 6);
  EXPECT_EQ(Testing::receiveSome(server.fd()), "LOSS 1");

  api_->script("recvfrom", -1, EINTR);
  sendTo(server.fd(), socket->fd(), "ACK");
  char buffer[8] = {};
  const IoResult got = socket->read(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::Off);
  ASSERT_TRUE(got.ok) << got.error.message();
  EXPECT_EQ(std::string(buffer, got.bytes), "ACK");
  EXPECT_EQ(api_->count("sendto"), 2u);
  EXPECT_EQ(api_->count("recvfrom"), 2u);
}

TEST_F(UDPSocketIntegrationTest, ReopensAfterClose) {
  LoopbackPeer server("127.0.0.1", SOCK_DGRAM);
  auto socket = makeSocket("127.0.0.1", server.port());
  ASSERT_TRUE(socket->open().ok);
  socket->close();
  EXPECT_FALSE(socket->isOpen());
  ASSERT_TRUE(socket->open().ok);
  EXPECT_EQ(socket->write(std::string("AGAIN"), OnEagain::Fail).bytes, 5);
  EXPECT_EQ(Testing::receiveSome(server.fd()), "AGAIN");
}

TEST_F(UDPSocketIntegrationTest, BindsToALocalAddress) {
  LoopbackPeer server("127.0.0.1", SOCK_DGRAM);
  auto socket = makeSocket("127.0.0.1", server.port());
  socket->setSourceBinding(SourceBinding(SourceBinding::kAddress, "127.0.0.3"));
  ASSERT_TRUE(socket->open().ok);
  EXPECT_EQ(Testing::localAddress(socket->fd()), "127.0.0.3");

  auto refused = makeSocket("127.0.0.1", server.port());
  refused->setSourceBinding(SourceBinding(SourceBinding::kAddress, "bogus"));
  StatusResult opened = refused->open();
  EXPECT_EQ(opened.error.message(), "Invalid source address: bogus");
  EXPECT_TRUE(logger_->contains("Bind failed: [22] Invalid source address: bogus"));
  EXPECT_FALSE(refused->isOpen());
}

TEST_F(UDPSocketIntegrationTest, CloseFromAnotherThreadWakesABlockedRead) {
  LoopbackPeer server("127.0.0.1", SOCK_DGRAM);
  // The long time-out makes sure that a quick return comes from the close and not from the timer.
  auto socket = makeSocket("127.0.0.1", server.port(), 30);
  ASSERT_TRUE(socket->open().ok);
  std::atomic<bool> done{false};
  // A plain object is enough: the reader writes it before it sets done, and it is read here only
  // after the join.
  IoResult result;
  std::thread reader([&] {
    char buffer[64];
    result = socket->read(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::Off);
    done = true;
  });
  // The close must find the reader already inside recvfrom; otherwise the test could pass on a
  // read that began after the close.
  ASSERT_TRUE(api_->waitForCalls("recvfrom", 1));
  auto start = std::chrono::steady_clock::now();
  socket->close();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Far below the 30-s time-out, wide enough for a loaded machine.
  while (!done && elapsed() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LT(elapsed(), 10.0);
  Testing::joinWithin(reader, "the reader woken by the close");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error.code(), 20u);
  EXPECT_EQ(api_->count("close"), 1u);
  // A descriptor closed under a running recvfrom could be given out again to another open, so the
  // close has to wait until the reader has left the call.
  EXPECT_EQ(api_->closedWhileInUse(), 0u);
}

TEST_F(UDPSocketIntegrationTest, InterfaceInformation) {
  LoopbackPeer server("::1", SOCK_DGRAM);
  auto socket = makeSocket("::1", server.port());
  ASSERT_TRUE(socket->open().ok);
  InterfaceInfo info = socket->getInterfaceInfo();
  EXPECT_EQ(info.address, "::1");
  EXPECT_EQ(info.interfaceName, "lo");
  EXPECT_EQ(info.macAddress, "00:00:00:00:00:00");
  EXPECT_EQ(api_->count("connect"), 1u);  // connected at open already
}

}  // namespace
}  // namespace Quarn
