// The latency, download and upload stages against the test server over loopback,
// with real sockets and the system clock: transfers that end by time and by
// bytes, several connections at once, and the server's refusals and faults.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/stages/StageDownloadTCP.h"
#include "engine/stages/StageLatency.h"
#include "engine/stages/StageUploadTCP.h"
#include "platform/posix/SocketFactory.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"
#include "support/engine/TransferStageSupport.h"
#include "support/platform/Deadline.h"
#include "support/platform/LoopbackClient.h"
#include "support/platform/LoopbackPeer.h"
#include "support/platform/TestServer.h"

namespace Quarn {
namespace {

using Testing::CountingCalculator;
using Testing::CountingSocketFactory;
using Testing::PayloadHost;
using Testing::RecordingListener;
using Testing::TestServer;

const std::string kGreetingReply = "HELLO 2.11 (2.11.3) tachymark-test-server\n";
const std::string kTestId = "5D1E3C2B-8A47-4F0E-9B6D-2C4A1E7F9B30";

// Runs a stage and notes the CPU time its thread used.
class MeasuredRun : public Runnable {
 public:
  explicit MeasuredRun(std::shared_ptr<Runnable> stage) : stage_(std::move(stage)) {}
  double cpuSeconds() const { return cpuSeconds_.load(); }

  // Runnable
  void run() override {
    stage_->run();
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    cpuSeconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }

 private:
  const std::shared_ptr<Runnable> stage_;
  std::atomic<double> cpuSeconds_{0.0};
};

class StagesIntegration : public ::testing::Test {
 protected:
  // Starts the test server; false (with a test failure) when it does not run.
  bool start(StageType type, std::vector<std::string> arguments = {}) {
    server_ = std::make_unique<TestServer>(std::move(arguments));
    EXPECT_TRUE(server_->running()) << server_->error();
    if (!server_->running()) return false;
    prepare(type, server_->port());
    return true;
  }

  // The suite stand-in and a stage record for a server on this loopback port.
  void prepare(StageType type, uint16_t port) {
    Config::Suite suite;
    suite.setTestUuid(kTestId);
    host_ = std::make_shared<PayloadHost>(threads_, suiteClock_, suite);
    host_->setListener(listener_);
    record_.id = 1;
    record_.host = "127.0.0.1";
    record_.port = port;
    record_.addressMode = 0;  // no probe connection ahead of the stage's own
    stage_ = Config::Stage(type);
    stage_.minTestDurationSeconds = 0;
    stage_.testDurationSeconds = 15;
    stage_.packetSizeBytes = 4000000;
    stage_.pingCount = 5;
  }

  std::shared_ptr<ConnectionResolver> resolver() {
    if (!cache_) cache_ = std::make_shared<ResolverCache>(threads_, sockets_);
    auto strategy = std::make_shared<RoundRobinConnectionStrategy>(
        std::vector<Config::Server>{record_}, threads_->createLock(), 1, 0);
    return std::make_shared<ConnectionResolver>(cache_, host_->getSuiteConfig(), stage_, sockets_,
                                                strategy);
  }

  // The stage's calculator, for threadCount connections; started, as it is once
  // any connection reported, so that every count is counted.
  std::shared_ptr<CountingCalculator> calculator() {
    calculator_ = CountingCalculator::forStage(threads_, suiteClock_, stage_);
    calculator_->addBytes(0);
    return calculator_;
  }

  // Runs every stage on a thread of its own and waits for all of them.
  std::vector<std::shared_ptr<MeasuredRun>> runAll(
      const std::vector<std::shared_ptr<Runnable>>& stages) {
    std::vector<std::shared_ptr<MeasuredRun>> runs;
    std::vector<std::shared_ptr<IThread>> threads;
    for (const auto& stage : stages) {
      runs.push_back(std::make_shared<MeasuredRun>(stage));
      threads.push_back(startThread(*threads_, runs.back()));
    }
    for (const auto& thread : threads) thread->join();
    return runs;
  }

  template <typename StageClass>
  std::vector<std::shared_ptr<Runnable>> transferStages(int count) {
    stage_.threadCount = static_cast<uint8_t>(count);
    auto shared = calculator();
    auto connectionResolver = resolver();
    std::vector<std::shared_ptr<Runnable>> stages;
    for (int i = 0; i < count; ++i) {
      stages.push_back(std::make_shared<StageClass>(host_, stage_, nullptr, connectionResolver,
                                                    shared, std::weak_ptr<IProgressListener>(), 0,
                                                    0));
    }
    return stages;
  }

  // Commands the server received, by connection number.
  std::map<uint64_t, std::vector<std::string>> commandsByConnection() {
    std::map<uint64_t, std::vector<std::string>> commands;
    for (const auto& entry : server_->log()) {
      if (entry.event == "cmd") commands[entry.connection].push_back(entry.detail);
    }
    return commands;
  }

  bool serverSawUnknownLines() {
    for (const auto& entry : server_->log()) {
      if (entry.event == "unknown") return true;
    }
    return false;
  }

  std::string failureText() {
    std::string text;
    for (const auto& failure : listener_->failures()) {
      text += failure.message() + (failure.cause() ? failure.cause()->message() : "") + "; ";
    }
    return text;
  }

  std::shared_ptr<IThreadFactory> threads_ = std::make_shared<Posix::ThreadFactory>();
  std::shared_ptr<SuiteClock> suiteClock_ =
      std::make_shared<SuiteClock>(SuiteClock::kMonotonic, std::make_shared<Posix::SystemClock>());
  std::shared_ptr<CountingSocketFactory> sockets_ = std::make_shared<CountingSocketFactory>();
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<PayloadHost> host_;
  std::shared_ptr<ResolverCache> cache_;
  std::shared_ptr<CountingCalculator> calculator_;
  Config::Server record_;
  Config::Stage stage_{StageType::None};
};

TEST_F(StagesIntegration, LatencyPingsTheServer) {
  if (!start(StageType::Latency)) return;
  auto stats = std::make_shared<EngineStats::LatencyStats>(threads_);
  auto stage = std::make_shared<StageLatency>(host_, stage_, resolver(), nullptr, stats,
                                              std::weak_ptr<IProgressListener>());
  runAll({stage});

  EXPECT_TRUE(listener_->failures().empty()) << failureText();
  ASSERT_EQ(1u, listener_->completions().size());
  const Reading final = listener_->completions()[0];
  EXPECT_EQ(1.0, final.progress);
  EXPECT_GT(final.latency, 0);
  EXPECT_LT(final.latency, 2000000);
  EXPECT_EQ(5u, stats->getPings().size());
  EXPECT_EQ(5u, listener_->progress().size());
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1"}), listener_->networkAddresses());
  std::vector<std::string> commands = server_->commands();
  ASSERT_EQ(7u, commands.size());
  EXPECT_EQ("HI " + kTestId, commands[0]);
  EXPECT_EQ("GETIP", commands[1]);
  EXPECT_EQ(0u, commands[2].rfind("PING ", 0));
}

TEST_F(StagesIntegration, LatencyRefusedByTheServerFailsOnce) {
  if (!start(StageType::Latency, {"--error", "PING"})) return;
  auto stage = std::make_shared<StageLatency>(host_, stage_, resolver(), nullptr, nullptr,
                                              std::weak_ptr<IProgressListener>());
  runAll({stage});
  EXPECT_TRUE(listener_->completions().empty());
  const std::vector<Error> failures = listener_->failures();
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ(Error(0, "Latency test failed"), failures[0]);
  EXPECT_EQ(Error(1, "Protocol error"), *failures[0].causes().front());
}

// The server pauses once it has sent exactly the bytes the stage needs: every one
// of them is counted, and the stage ends without reading further.
TEST_F(StagesIntegration, DownloadEndsByBytesWithExactlyWhatTheServerSent) {
  constexpr uint64_t kBytes = 3000000;
  if (!start(StageType::Download, {"--fault-on", "DOWNLOAD", "--stall", "4000", "--stall-after",
                                   std::to_string(kBytes)})) {
    return;
  }
  stage_.maxBytesPerConnection = kBytes;
  const auto started = std::chrono::steady_clock::now();
  runAll(transferStages<StageDownloadTCP>(1));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  EXPECT_TRUE(listener_->failures().empty()) << failureText();
  ASSERT_EQ(1u, listener_->completions().size());
  EXPECT_EQ(kBytes, calculator_->handedBytes());
  EXPECT_EQ(kBytes, listener_->completions()[0].bytes);
  ASSERT_EQ(1u, sockets_->sockets().size());
  EXPECT_EQ(kBytes + kGreetingReply.size(), sockets_->sockets()[0]->bytesRead());
  EXPECT_LT(seconds, 3.0);  // it did not wait out the server's pause
  // The greeting and the two queued requests; the server need not have read the
  // second before the stage closed.
  EXPECT_EQ(("HI " + kTestId + "\n").size() + 2 * std::string("DOWNLOAD 3000000\n").size(),
            sockets_->sockets()[0]->bytesWritten());
  EXPECT_EQ("DOWNLOAD 3000000", commandsByConnection().begin()->second.at(1));
}

TEST_F(StagesIntegration, DownloadEndsByTimeOverSeveralConnections) {
  if (!start(StageType::Download)) return;
  stage_.testDurationSeconds = 1;
  stage_.packetSizeBytes = 1000000;
  const auto started = std::chrono::steady_clock::now();
  runAll(transferStages<StageDownloadTCP>(3));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  EXPECT_TRUE(listener_->failures().empty()) << failureText();
  EXPECT_EQ(3u, listener_->completions().size());
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 10.0);
  // Every byte read after the greeting was counted, and no connection read more
  // than it asked the server for.
  uint64_t dataRead = 0;
  const auto commands = commandsByConnection();
  ASSERT_EQ(3u, commands.size());
  for (const auto& socket : sockets_->sockets()) {
    ASSERT_GE(socket->bytesRead(), kGreetingReply.size());
    dataRead += socket->bytesRead() - kGreetingReply.size();
  }
  EXPECT_EQ(dataRead, calculator_->handedBytes());
  uint64_t requested = 0;
  for (const auto& connection : commands) {
    ASSERT_GE(connection.second.size(), 3u);  // the greeting and two queued requests
    requested += (connection.second.size() - 1) * stage_.packetSizeBytes;
  }
  EXPECT_LE(dataRead, requested);
  EXPECT_GT(dataRead, 0u);
  // Each stage closed its connection at its end: the server stops sending.
  EXPECT_TRUE(server_->waitForLog("close", "", Testing::kEventWaitMillis, 3));
  EXPECT_FALSE(serverSawUnknownLines());
}

TEST_F(StagesIntegration, DownloadRefusedByTheServerFailsWithCode3) {
  if (!start(StageType::Download, {"--error", "DOWNLOAD"})) return;
  runAll(transferStages<StageDownloadTCP>(1));
  EXPECT_TRUE(listener_->completions().empty());
  EXPECT_EQ(std::vector<Error>{Error(3, "Protocol error")}, listener_->failures());
}

// A server that closes in the middle of a response ends the connection with a
// failure at once: the stage must not spin on reads that return nothing.
TEST_F(StagesIntegration, ServerClosingMidDownloadIsAFailureThatCostsNoCpu) {
  if (!start(StageType::Download, {"--fault-on", "DOWNLOAD", "--close-after", "100000"})) return;
  stage_.testDurationSeconds = 10;
  stage_.packetSizeBytes = 10000000;
  const auto started = std::chrono::steady_clock::now();
  const auto runs = runAll(transferStages<StageDownloadTCP>(1));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  EXPECT_TRUE(listener_->completions().empty());
  const std::vector<Error> failures = listener_->failures();
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ(Error(3, "Cannot read: "), failures[0]);
  EXPECT_LT(seconds, 5.0);
  EXPECT_LT(runs[0]->cpuSeconds(), 1.0);
}

// Reads from `fd` until `text` has arrived `count` times; false after a silent peer.
bool receiveUntil(int fd, const std::string& text, size_t count, std::string& received) {
  auto occurrences = [&] {
    size_t found = 0;
    for (size_t at = received.find(text); at != std::string::npos;
         at = received.find(text, at + 1)) {
      ++found;
    }
    return found;
  };
  while (occurrences() < count) {
    const std::string more = Testing::receiveSome(fd);
    if (more.empty()) return false;
    received += more;
  }
  return true;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// A server that ends its side in order (a FIN, no reset) in the middle of a
// response: every further read of the stage returns 0 bytes, which must end the
// connection with a failure at once rather than a loop that spins until the
// stage's time is up.
TEST_F(StagesIntegration, AServerThatEndsItsSideMidDownloadFailsTheConnectionAtOnce) {
  Testing::LoopbackPeer peer("127.0.0.1", SOCK_STREAM);
  ASSERT_TRUE(peer.ok());
  prepare(StageType::Download, peer.port());
  stage_.testDurationSeconds = 10;
  stage_.packetSizeBytes = 10000000;
  const auto stages = transferStages<StageDownloadTCP>(1);
  auto run = std::make_shared<MeasuredRun>(stages[0]);
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<IThread> thread = startThread(*threads_, run);

  const int fd = peer.accept();
  ASSERT_GE(fd, 0);
  std::string received;
  EXPECT_TRUE(receiveUntil(fd, "\n", 1, received));
  EXPECT_TRUE(sendAll(fd, kGreetingReply));
  EXPECT_TRUE(receiveUntil(fd, "DOWNLOAD 10000000\n", 2, received));
  EXPECT_TRUE(sendAll(fd, std::string(100000, 'd')));
  shutdown(fd, SHUT_WR);
  thread->join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::close(fd);

  EXPECT_TRUE(listener_->completions().empty());
  const std::vector<Error> failures = listener_->failures();
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ(Error(3, "Cannot read: "), failures[0]);
  ASSERT_NE(nullptr, failures[0].cause());
  EXPECT_EQ(Error(21, "Connection closed by the server"), *failures[0].cause());
  EXPECT_LT(seconds, 5.0);
  EXPECT_LT(run->cpuSeconds(), 1.0);
  EXPECT_EQ(100000 + kGreetingReply.size(), sockets_->sockets()[0]->bytesRead());
}

struct UploadCase {
  std::string name;
  int connections;
  uint16_t seconds;
  uint64_t byteLimit;  // per connection; 0 for none
};

TEST_F(StagesIntegration, UploadEndsByTimeOrBytes) {
  const std::vector<UploadCase> cases = {
      {"by bytes", 1, 15, 6000000},
      {"by time over several connections", 3, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    listener_ = std::make_shared<RecordingListener>();
    sockets_ = std::make_shared<CountingSocketFactory>();
    cache_.reset();
    if (!start(StageType::Upload)) return;
    stage_.packetSizeBytes = 1000000;
    stage_.testDurationSeconds = c.seconds;
    stage_.maxBytesPerConnection = c.byteLimit;
    runAll(transferStages<StageUploadTCP>(c.connections));

    EXPECT_TRUE(listener_->failures().empty()) << failureText();
    EXPECT_EQ(static_cast<size_t>(c.connections), listener_->completions().size());
    uint64_t written = 0;
    for (const auto& socket : sockets_->sockets()) written += socket->bytesWritten();
    const uint64_t greetings = c.connections * ("HI " + kTestId + "\n").size();
    ASSERT_GT(written, greetings);
    written -= greetings;
    // Counted: everything written but the first pass's warm-up.
    const uint64_t counted = calculator_->handedBytes();
    EXPECT_LE(counted, written);
    EXPECT_GE(counted, c.connections * c.byteLimit);
    // Every pass but a connection's last arrived whole: exactly the size its command
    // announced, or the server would have read the next command out of place.
    uint64_t passes = 0;
    for (const auto& connection : commandsByConnection()) {
      ASSERT_GE(connection.second.size(), 2u);
      passes += connection.second.size() - 2;
    }
    const uint64_t received = Testing::serverReceived(*server_, kTestId);
    EXPECT_GE(received, passes * stage_.packetSizeBytes);
    EXPECT_LE(received, written);
    EXPECT_FALSE(serverSawUnknownLines());
    EXPECT_TRUE(server_->waitForLog("close", "", Testing::kEventWaitMillis,
                                    static_cast<size_t>(c.connections)));
  }
}

TEST_F(StagesIntegration, UploadRefusedByTheServerFailsWithCode4) {
  if (!start(StageType::Upload, {"--error", "UPLOAD"})) return;
  stage_.packetSizeBytes = 100000;
  runAll(transferStages<StageUploadTCP>(1));
  EXPECT_TRUE(listener_->completions().empty());
  EXPECT_EQ(std::vector<Error>{Error(4, "Protocol error")}, listener_->failures());
}

}  // namespace
}  // namespace Quarn
