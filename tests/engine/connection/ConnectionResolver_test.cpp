/*
 * Drives ConnectionResolver against a fake socket factory, from server records through name
 * look-up, address probe and the final TCP or UDP open. A test scripts hosts and failures on the
 * factory, connects, and then reads back the recorded look-ups and calls to see what was tried and
 * in which order. The resolver cache is the state shared inside a test: an outcome reached for one
 * host and port carries over to later connects, so a test that needs a fresh look-up uses another
 * host name. The last test repeats the flow on real threads.
 */
#include "engine/connection/ConnectionResolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/connection/SuiteServer.h"
#include "platform/posix/Threads.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/Deadline.h"
#include "support/platform/FakeSocketFactory.h"
#include "support/platform/ScriptedSocket.h"

namespace Quarn {
namespace {

using Testing::FakeSocketFactory;
using Testing::ScriptedSocket;

// The 4 second timeout differs from the fixture's stage timeout of 7, so a recorded call shows
// which setting it was given. Address mode 1 has the addresses probed before use; mode 0 takes the
// first one as it is.
Config::Server serverRecord(const std::string& host, int32_t id = 1, uint32_t addressMode = 1) {
  Config::Server server;
  server.id = id;
  server.host = host;
  server.port = 8080;
  server.addressMode = addressMode;
  server.timeoutSeconds = 4;
  return server;
}

// The cast gives null for other socket types, so use it only on sockets that the fake factory or a
// test's own maker built as ScriptedSocket.
std::shared_ptr<ScriptedSocket> scripted(const std::shared_ptr<ISocket>& socket) {
  return std::dynamic_pointer_cast<ScriptedSocket>(socket);
}

// gtest builds a new fixture for each test, so scripted hosts, recorded calls and cached servers
// do not leak from one test into the next.
class ConnectionResolverTest : public ::testing::Test {
 protected:
  ConnectionResolverTest() {
    stage_.networkTimeout = 7;
    // This explicit size tells the two kinds of TCP call apart: a connection records 65536, a
    // probe 4294967295. probes() filters on it, so a value of -1 here would make it count
    // connections as probes.
    stage_.sendBufferSizeBytes = 65536;
    stage_.recvBufferSizeBytes = -1;
    stage_.transferFlags = kTransferNoDelay | kTransferTrunc;
    // Has to be set before a test body first calls cache(), which hands the binding over only when
    // it builds the cache.
    suite_.setSourceBinding(SourceBinding(SourceBinding::kAddress, "192.0.2.10"));
  }

  // Built on first use and then kept, so a resolver and a handle that the test fetches itself meet
  // in the same cache.
  std::shared_ptr<ResolverCache> cache() {
    if (!cache_) {
      cache_ = std::make_shared<ResolverCache>(threads_, factory_, suite_.getSourceBinding());
    }
    return cache_;
  }

  // A resolver whose strategy walks these servers one after another.
  std::shared_ptr<ConnectionResolver> resolver(const std::vector<Config::Server>& servers) {
    // The count equals the list size and the start is 0, so two servers are chosen as 0, 1, 0, 1.
    // The size is narrowed to uint8_t, which limits a list to 255 servers.
    auto strategy = std::make_shared<RoundRobinConnectionStrategy>(
        servers, threads_->createLock(), static_cast<uint8_t>(servers.size()), 0);
    return std::make_shared<ConnectionResolver>(cache(), suite_, stage_, factory_, strategy);
  }

  // The factory's calls that were address probes (they keep the system's buffer sizes).
  std::vector<FakeSocketFactory::Call> probes() {
    std::vector<FakeSocketFactory::Call> found;
    for (const auto& call : factory_->calls()) {
      if (!call.udp && call.sendBufferSize == 4294967295u) found.push_back(call);
    }
    return found;
  }

  // Threads and locks are real; only sockets and look-ups are faked. That lets the concurrent test
  // at the end reuse this fixture.
  std::shared_ptr<IThreadFactory> threads_ = std::make_shared<Posix::ThreadFactory>();
  std::shared_ptr<FakeSocketFactory> factory_ = std::make_shared<FakeSocketFactory>();
  Config::Suite suite_;
  Config::Stage stage_{StageType::Download};
  std::shared_ptr<ResolverCache> cache_;
};

TEST_F(ConnectionResolverTest, ConnectsWithTheStageSettingsAndTheSourceBinding) {
  factory_->addHost("host", {"127.0.0.1"});
  ConnectionResult result = resolver({serverRecord("host")})->connectTcp();
  ASSERT_TRUE(result.ok) << result.error.message();
  EXPECT_EQ(kErrorNone, result.error.code());
  EXPECT_EQ("host", result.server->getServer().host);

  std::vector<FakeSocketFactory::Call> calls = factory_->calls();
  ASSERT_EQ(2u, calls.size());  // the probe, then the connection
  const auto& probe = calls[0];
  // The probe is timed by the server record (4), the connection below by the stage (7).
  EXPECT_EQ(4, probe.timeoutSeconds);
  EXPECT_EQ(4294967295u, probe.receiveBufferSize);
  const auto& connection = calls[1];
  // The caller receives the socket of the second call, not the one used for probing.
  EXPECT_EQ(result.socket, connection.socket);
  EXPECT_EQ("127.0.0.1", connection.address);
  EXPECT_EQ(8080, connection.port);
  EXPECT_EQ(7, connection.timeoutSeconds);
  EXPECT_EQ(65536u, connection.sendBufferSize);
  // The stage's -1 turns into the same unsigned value that the probe records, so the receive size
  // cannot tell the two calls apart.
  EXPECT_EQ(4294967295u, connection.receiveBufferSize);

  auto socket = scripted(result.socket);
  EXPECT_EQ(kTransferNoDelay | kTransferTrunc, socket->transferFlags());
  // connectTcp() has already opened the socket, so the caller must not open it again.
  EXPECT_EQ(1, socket->openCount());
  EXPECT_EQ(suite_.getSourceBinding(), socket->sourceBinding());
}

// The probe leaves through the same interface as the test connections; no
// transfer flags apply to it, and it is closed at once.
TEST_F(ConnectionResolverTest, TheAddressProbeUsesTheSourceBindingToo) {
  factory_->addHost("host", {"127.0.0.1"});
  ASSERT_TRUE(resolver({serverRecord("host")})->connectTcp().ok);
  ASSERT_EQ(1u, probes().size());
  auto probe = scripted(probes()[0].socket);
  EXPECT_EQ(suite_.getSourceBinding(), probe->sourceBinding());
  EXPECT_EQ(0, probe->transferFlags());
  EXPECT_EQ(1, probe->closeCount());
}

TEST_F(ConnectionResolverTest, AnEmptyHostFailsAtOnce) {
  // Resolving through the handle gives access to the report: the failure is kept as one entry with
  // an empty address.
  auto handle = cache()->get(serverRecord(""));
  EXPECT_EQ(SuiteServer::kFailed, handle->resolve());
  AddressResolutionReport report = handle->getReport();
  ASSERT_EQ(1u, report.entries.size());
  EXPECT_EQ("", report.entries[0].address);
  EXPECT_EQ(Error(14, "Host name is empty."), report.entries[0].error);

  // Same host and port as above, so this connect meets the server that has already failed and
  // reports the error of its entry.
  ConnectionResult result = resolver({serverRecord("")})->connectTcp();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(Error(14, "Host name is empty."), result.error);
  EXPECT_EQ(nullptr, result.socket);
  EXPECT_EQ(nullptr, result.server);
  // The empty name is turned down before the name resolver is asked.
  EXPECT_TRUE(factory_->lookups().empty());
}

TEST_F(ConnectionResolverTest, AHostThatDoesNotResolvePassesTheResolverErrorOn) {
  ConnectionResult result = resolver({serverRecord("unknown")})->connectTcp();
  EXPECT_FALSE(result.ok);
  // The look-up error arrives with its own code and text, unlike socket failures, which are
  // replaced by an error with code 17.
  EXPECT_EQ(kErrorResolve, result.error.code());
  EXPECT_EQ("Name or service not known", result.error.message());
}

// A failed probe is remembered: later connects fail with the same error at once.
TEST_F(ConnectionResolverTest, AnUnreachableAddressFailsEveryConnect) {
  factory_->addHost("host", {"127.0.0.2"});
  factory_->refuseAddress("127.0.0.2");
  auto connections = resolver({serverRecord("host")});
  ConnectionResult first = connections->connectTcp();
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(Error::fromErrno(ECONNREFUSED), first.error);

  // A newly built record finds the same cached server, because host and port match.
  auto report = cache()->get(serverRecord("host"))->getReport();
  ASSERT_EQ(1u, report.entries.size());
  EXPECT_EQ("127.0.0.2", report.entries[0].address);
  EXPECT_EQ(Error::fromErrno(ECONNREFUSED), report.entries[0].error);

  ConnectionResult second = connections->connectTcp();
  EXPECT_EQ(first.error, second.error);
  // After two connects there is still one look-up and one probe: the second connect added neither,
  // and no connection was tried.
  EXPECT_EQ(1u, factory_->lookups().size());
  EXPECT_EQ(1u, factory_->calls().size());
}

// Addresses are probed in list order until one answers. That address then serves each later
// connect without another probe.
TEST_F(ConnectionResolverTest, TheFirstAddressRefusesAndTheSecondIsUsed) {
  factory_->addHost("host", {"127.0.0.2", "127.0.0.3"});
  factory_->refuseAddress("127.0.0.2");
  auto connections = resolver({serverRecord("host")});
  ASSERT_TRUE(connections->connectTcp().ok);
  ASSERT_TRUE(connections->connectTcp().ok);

  auto report = cache()->get(serverRecord("host"))->getReport();
  ASSERT_EQ(2u, report.entries.size());
  EXPECT_EQ("127.0.0.2", report.entries[0].address);
  EXPECT_EQ(Error::fromErrno(ECONNREFUSED), report.entries[0].error);
  EXPECT_EQ("127.0.0.3", report.entries[1].address);
  // A probe that succeeds gets an entry too, one without an error, so the report lists the tried
  // addresses in order.
  EXPECT_FALSE(report.entries[1].error.isError());

  std::vector<FakeSocketFactory::Call> calls = factory_->calls();
  ASSERT_EQ(4u, calls.size());  // two probes, two connections
  EXPECT_EQ("127.0.0.3", calls[2].address);
  EXPECT_EQ("127.0.0.3", calls[3].address);
  EXPECT_EQ("127.0.0.3", connections->nextAddressText().text);
}

TEST_F(ConnectionResolverTest, AttemptsStopAtTheConfiguredCount) {
  factory_->addHost("host", {"127.0.0.2", "127.0.0.3", "127.0.0.4"});
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    factory_->refuseAddress(address);
  Config::Server record = serverRecord("host");
  record.connectAttempts = 2;
  EXPECT_FALSE(resolver({record})->connectTcp().ok);
  EXPECT_EQ(2u, cache()->get(record)->getReport().entries.size());
  EXPECT_EQ(2u, probes().size());
}

TEST_F(ConnectionResolverTest, AddressModeZeroTakesTheFirstAddressUntested) {
  factory_->addHost("host", {"127.0.0.2", "127.0.0.3"});
  factory_->refuseAddress("127.0.0.3");
  ConnectionResult result = resolver({serverRecord("host", 1, 0)})->connectTcp();
  ASSERT_TRUE(result.ok);
  // The single call is the connection itself; a probe would have made it two.
  ASSERT_EQ(1u, factory_->calls().size());
  EXPECT_EQ("127.0.0.2", factory_->calls()[0].address);
}

// Here the look-up succeeds but yields no addresses. The address mode decides the error: 19 when
// the first address is taken directly, 14 when the addresses are probed.
TEST_F(ConnectionResolverTest, AResultWithoutAnyAddress) {
  factory_->addHost("untested", {});
  factory_->addHost("probed", {});
  ConnectionResult untested = resolver({serverRecord("untested", 1, 0)})->connectTcp();
  EXPECT_EQ(Error(19, "Empty address list"), untested.error);

  // The probe loop ends at once: the server fails without an entry.
  ConnectionResult probed = resolver({serverRecord("probed", 1, 1)})->connectTcp();
  EXPECT_EQ(Error(14, "Empty resolution report"), probed.error);
  EXPECT_TRUE(cache()->get(serverRecord("probed"))->getReport().empty());
  // The state has to carry this failure, since an empty report has no entry that could hold an
  // error.
  EXPECT_EQ(SuiteServer::kFailed, cache()->get(serverRecord("probed"))->getState());
}

TEST_F(ConnectionResolverTest, RecordsWithOneHostAndPortShareOneResolution) {
  factory_->addHost("host", {"127.0.0.1"});
  // The records differ only in id, which plays no part in finding the cached server. Both connects
  // use port 8080 on the same host and so get the same SuiteServer object.
  auto connections = resolver({serverRecord("host", 1), serverRecord("host", 2)});
  ConnectionResult first = connections->connectTcp();
  ConnectionResult second = connections->connectTcp();
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_EQ(first.server, second.server);
  EXPECT_EQ(1u, factory_->lookups().size());
  EXPECT_EQ(1u, probes().size());

  Config::Server otherPort = serverRecord("host", 1);
  // The port does count: the same host and id on 9090 gets a server of its own.
  otherPort.port = 9090;
  EXPECT_NE(cache()->get(otherPort), first.server);
}

TEST_F(ConnectionResolverTest, Ipv4OnlyReachesTheNameResolver) {
  factory_->addHost("host", {"127.0.0.1"});
  Config::Server record = serverRecord("host");
  record.ipv4Only = true;
  ASSERT_TRUE(resolver({record})->connectTcp().ok);
  // Comparing the whole list also checks that there was exactly one look-up.
  EXPECT_EQ(std::vector<bool>{true}, factory_->ipv4OnlyLookups());
}

TEST_F(ConnectionResolverTest, FailuresOfTheSocketItself) {
  factory_->addHost("host", {"127.0.0.1"});
  // With address mode 1 the probe is the first to ask for a socket, so it takes this failure. Its
  // error text has no final period, while the connection's below has one.
  factory_->failNextSockets(1);
  ConnectionResult probe = resolver({serverRecord("host")})->connectTcp();
  EXPECT_EQ(Error(17, "Cannot create socket"), probe.error);

  // A second host name is needed because the cache now holds the first one as failed.
  factory_->addHost("plain", {"127.0.0.1"});
  factory_->failNextSockets(1);
  ConnectionResult noSocket = resolver({serverRecord("plain", 1, 0)})->connectTcp();
  EXPECT_EQ(Error(17, "Cannot create socket."), noSocket.error);

  // From here on sockets are created but fail to open, which is a separate step with its own error
  // text.
  factory_->setSocketMaker([](const FakeSocketFactory::Call&) {
    auto socket = std::make_shared<ScriptedSocket>();
    socket->setOpenResult(StatusResult::failure(Error::fromErrno(ETIMEDOUT)));
    return socket;
  });
  // The host is reused although its last connect failed: a failure of the connection socket,
  // unlike a failed probe, does not mark the cached server as failed.
  ConnectionResult notOpened = resolver({serverRecord("plain", 1, 0)})->connectTcp();
  EXPECT_EQ(Error(17, "Cannot open socket"), notOpened.error);
  // The comparison above passes although only one side has a cause, so equality does not cover it
  // and the cause needs its own check.
  ASSERT_NE(nullptr, notOpened.error.cause());
  EXPECT_EQ(Error::fromErrno(ETIMEDOUT), *notOpened.error.cause());
}

TEST_F(ConnectionResolverTest, UdpSocketsTakeTheGivenTimeout) {
  factory_->addHost("host", {"127.0.0.1"});
  // The value 9 is neither the record's 4 nor the stage's 7, so the recorded timeout can only come
  // from the argument.
  ConnectionResult result = resolver({serverRecord("host", 1, 0)})->connectUdp(9);
  ASSERT_TRUE(result.ok);
  ASSERT_EQ(1u, factory_->calls().size());
  EXPECT_TRUE(factory_->calls()[0].udp);
  EXPECT_EQ(9, factory_->calls()[0].timeoutSeconds);
  EXPECT_EQ(suite_.getSourceBinding(), scripted(result.socket)->sourceBinding());

  factory_->setSocketMaker([](const FakeSocketFactory::Call&) {
    auto socket = std::make_shared<ScriptedSocket>();
    socket->setOpenResult(StatusResult::failure(Error::fromErrno(EACCES)));
    return socket;
  });
  EXPECT_EQ(Error(17, "Cannot open udp socket"),
            resolver({serverRecord("host", 1, 0)})->connectUdp(9).error);
}

TEST_F(ConnectionResolverTest, NoServersNoConnection) {
  EXPECT_EQ(Error(13, "No servers"), resolver({})->connectTcp().error);
  EXPECT_EQ(Error(13, "No servers"), resolver({})->nextAddressText().error);
  // This strategy refuses a first choice, with an empty list as with a filled one, and
  // connectTcp() passes its error on.
  auto same = std::make_shared<ConnectionResolver>(
      cache(), suite_, stage_, factory_,
      std::make_shared<SameServerConnectionStrategy>(std::vector<Config::Server>{},
                                                     threads_->createLock()));
  EXPECT_EQ(kErrorMisuse, same->connectTcp().error.code());
}

TEST_F(ConnectionResolverTest, NextAddressTextNamesTheAddressOrTheFailure) {
  factory_->addHost("host", {"::1"});
  TextResult text = resolver({serverRecord("host", 1, 0)})->nextAddressText();
  EXPECT_TRUE(text.ok);
  EXPECT_EQ("::1", text.text);
  TextResult failed = resolver({serverRecord("")})->nextAddressText();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ("", failed.text);
  EXPECT_EQ(Error(14, "Host name is empty."), failed.error);
  // Naming an address creates no socket here: mode 0 needs no probe, and the empty host fails
  // before one.
  EXPECT_TRUE(factory_->calls().empty());
}

TEST_F(ConnectionResolverTest, TheProbeIsLogged) {
  // Must exist before the connect, or the probe's message would not be captured.
  Testing::ScopedCaptureLogger logger;
  factory_->addHost("host", {"127.0.0.1"});
  ASSERT_TRUE(resolver({serverRecord("host")})->connectTcp().ok);
  EXPECT_TRUE(logger->contains("Opening socket to '127.0.0.1'"));
}

// Real threads.
class ConnectionResolverIntegration : public ConnectionResolverTest {};

// Eight connection threads start at once: the first resolves and probes while the
// others wait for its outcome, which all of them then share.
TEST_F(ConnectionResolverIntegration, EightConnectionsAtOnceResolveAndProbeOnce) {
  factory_->addHost("host", {"127.0.0.1"});
  std::mutex mutex;
  std::condition_variable opened;
  bool gate = false;
  // The hook runs on the thread that does the look-up and refers to locals of this test, so all
  // threads have to be joined before the test returns.
  factory_->onResolve([&](const std::string&) {
    // Hold the first look-up until the test has started every thread.
    std::unique_lock<std::mutex> guard(mutex);
    opened.wait(guard, [&] { return gate; });
  });

  auto connections = resolver({serverRecord("host")});
  struct Connect : Runnable {
    std::shared_ptr<ConnectionResolver> resolver;
    std::atomic<int>* succeeded = nullptr;
    void run() override {
      if (resolver->connectTcp().ok) ++*succeeded;
    }
  };
  std::atomic<int> succeeded{0};
  std::vector<std::shared_ptr<IThread>> running;
  for (int i = 0; i < 8; ++i) {
    auto task = std::make_shared<Connect>();
    task->resolver = connections;
    task->succeeded = &succeeded;
    running.push_back(startThread(*threads_, task));
  }
  {
    // The flag changes under the mutex that guards the wait. Set without it, the change could fall
    // between the waiter's check and its sleep, and the notification would be lost. If no thread
    // waits yet, the predicate is true at once later.
    std::lock_guard<std::mutex> guard(mutex);
    gate = true;
  }
  opened.notify_all();
  for (auto& thread : running) Testing::joinWithin(*thread, "a connection thread");

  EXPECT_EQ(8, succeeded.load());
  EXPECT_EQ(1u, factory_->lookups().size());
  EXPECT_EQ(1u, probes().size());
  // One probe and eight connections make nine calls.
  EXPECT_EQ(9u, factory_->calls().size());
}

}  // namespace
}  // namespace Quarn
