// The stage base against the real test server over loopback, in each of the
// three line encodings, and with the server refusing the stronger ones.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/stages/Stage.h"
#include "platform/posix/SocketFactory.h"
#include "support/engine/StageHarness.h"
#include "support/platform/Deadline.h"
#include "support/platform/TestServer.h"

namespace Quarn {
namespace {

using Testing::StageHarness;
using Testing::TestServer;

class ServerStage : public Stage {
 public:
  ServerStage(StageHarness& harness, std::shared_ptr<ConnectionResolver> resolver)
      : Stage(harness.host, harness.stageConfig, std::move(resolver), harness.calculator(), 0, 0,
              false) {}
  void run() override {
    if (connect().isError()) return;
    hello();
  }
  uint32_t getErrorCode() const override { return 3; }
};

class StageTestServerIntegration : public ::testing::Test {
 protected:
  // Starts the server; false (with a test failure) when it does not run.
  bool start(std::vector<std::string> arguments) {
    server_.reset(new TestServer(std::move(arguments)));
    EXPECT_TRUE(server_->running()) << server_->error();
    return server_->running();
  }

  std::shared_ptr<ServerStage> stage() {
    Config::Server record;
    record.id = 1;
    record.host = "127.0.0.1";
    record.port = server_->port();
    auto factory = std::make_shared<SocketFactory>();
    auto cache = std::make_shared<ResolverCache>(harness_->threads, factory);
    auto strategy = std::make_shared<RoundRobinConnectionStrategy>(
        std::vector<Config::Server>{record}, harness_->threads->createLock(), 1, 0);
    auto resolver = std::make_shared<ConnectionResolver>(cache, harness_->host->getSuiteConfig(),
                                                         harness_->stageConfig, factory, strategy);
    return std::make_shared<ServerStage>(*harness_, resolver);
  }

  // The encodings the server adopted, in order ("aes", "rotation 3", "plain").
  std::vector<std::string> modes() {
    std::vector<std::string> found;
    for (const auto& entry : server_->log()) {
      if (entry.event == "mode") found.push_back(entry.detail);
    }
    return found;
  }

  std::unique_ptr<StageHarness> harness_ = std::make_unique<StageHarness>();
  std::unique_ptr<TestServer> server_;
};

struct ModeCase {
  std::string name;
  bool aes;
  uint8_t shift;
  std::vector<std::string> serverArguments;
  std::string adopted;  // the encoding the server ends with
  int aesDowngrades;
  int rotationDowngrades;
};

TEST_F(StageTestServerIntegration, GreetingInEveryEncoding) {
  const std::vector<ModeCase> cases = {
      {"aes", true, 3, {}, "aes", 0, 0},
      {"rotation", false, 3, {}, "rotation 3", 0, 0},
      {"plain", false, 0, {}, "plain", 0, 0},
      {"aes refused", true, 4, {"--refuse-aes"}, "rotation 4", 1, 0},
      {"only plain", true, 4, {"--modes", "plain"}, "plain", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness_ = std::make_unique<StageHarness>();
    harness_->host->configureCipher(c.aes, c.shift);
    harness_->host->config().setTestUuid("0C6C3F2E-1A44-4C35-8F59-7A1F7B1C2D3E");
    std::vector<std::string> arguments = c.serverArguments;
    arguments.insert(arguments.end(), {"--server-version", "3.14.15", "--server-build", "b42"});
    if (!start(arguments)) return;

    auto greeted = stage();
    greeted->run();
    EXPECT_TRUE(harness_->listener->failures().empty())
        << harness_->listener->failures().front().message();
    EXPECT_EQ(3u, greeted->getServerMajor());
    EXPECT_EQ(14u, greeted->getServerMinor());
    EXPECT_EQ(15u, greeted->getServerPatch());
    EXPECT_EQ("b42", greeted->getServerBuild());
    EXPECT_EQ(std::vector<std::string>{c.adopted}, modes());
    EXPECT_EQ(c.aesDowngrades, harness_->host->aesDowngrades());
    EXPECT_EQ(c.rotationDowngrades, harness_->host->rotationDowngrades());
    ASSERT_TRUE(server_->waitForLog("cmd", "HI 0C6C3F2E-1A44-4C35-8F59-7A1F7B1C2D3E"));

    // The conversation goes on in the adopted encoding.
    std::set<std::string> capabilities = greeted->queryCapabilities();
    EXPECT_EQ(1u, capabilities.count("UPLOAD_STATS"));
    greeted->teardown();
  }
}

TEST_F(StageTestServerIntegration, ARefusedGreetingWithEveryModeOffIsAProtocolError) {
  if (!start({"--error", "HI"})) return;
  auto greeted = stage();
  greeted->run();
  std::vector<Error> failures = harness_->listener->failures();
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ(3u, failures[0].code());
  EXPECT_EQ(0u, failures[0].message().find("Protocol error: Did not receive HELLO; input:"));
}

TEST_F(StageTestServerIntegration, ARefusedConnectionFailsTheConnect) {
  if (!start({"--refuse"})) return;
  auto refused = stage();
  refused->run();
  std::vector<Error> failures = harness_->listener->failures();
  // The address probe meets the refusal first, and its error is the server's.
  ASSERT_EQ(1u, failures.size());
  EXPECT_EQ(Error::fromErrno(ECONNREFUSED), failures[0]);
}

// The server holds its greeting reply back; teardown from another thread ends
// the stage's read at once and nothing is reported.
TEST_F(StageTestServerIntegration, TeardownEndsAReadTheServerKeepsWaiting) {
  if (!start({"--delay", "HI=20000"})) return;
  auto waiting = stage();
  std::shared_ptr<IThread> thread = startThread(*harness_->threads, waiting);
  ASSERT_TRUE(thread->started());
  ASSERT_TRUE(server_->waitForLog("cmd", "HI"));
  const auto before = std::chrono::steady_clock::now();
  waiting->teardown();
  Testing::joinWithin(*thread, "the stage whose read the teardown ends");
  // Far below the 20-s delay, wide enough for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_EQ(0u, harness_->listener->reportCount());
}

}  // namespace
}  // namespace Quarn
