// Server selection with POSIX threads, the system clock and real sockets against
// test servers on loopback whose replies to PING are held back by different
// delays.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/selection/ServerSelection.h"
#include "engine/suite/EngineContext.h"
#include "platform/posix/SocketFactory.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/TestServer.h"

namespace Quarn {
namespace {

using Testing::ScopedCaptureLogger;
using Testing::TestServer;

class Outcomes : public IServerSelectionListener {
 public:
  // IServerSelectionListener
  void onHostCompleted(const Config::Server& server, int64_t latencyMicros) override {
    latencies[server.id] = latencyMicros;
  }
  void onHostFailed(const Config::Server& server, const Error& error) override {
    failures[server.id] = error;
  }
  void onNoServers() override { noServers = true; }

  std::map<int, int64_t> latencies;
  std::map<int, Error> failures;
  bool noServers = false;
};

class ServerSelectionIntegrationTest : public ::testing::Test {
 protected:
  // The context with one server record per (id, port), in this order.
  void configure(const std::vector<std::pair<int, uint16_t>>& servers,
                 const std::string& settings) {
    std::string list;
    for (const auto& [id, port] : servers) {
      if (!list.empty()) list += ",";
      list += "{\"id\":" + std::to_string(id) + ",\"host\":\"127.0.0.1:" + std::to_string(port) +
              "\",\"name\":\"server " + std::to_string(id) + "\"}";
    }
    ASSERT_TRUE(context_.parseEngineConfig("{\"suite\":{\"testStage\":{\"serverSelection\":" +
                                           settings + "}},\"servers\":[" + list + "]}"));
  }

  std::vector<int> selectedIds() const {
    std::vector<int> ids;
    for (const auto& server : context_.getServerSelectionResult().servers) ids.push_back(server.id);
    return ids;
  }

  void runSelection() {
    ServerSelection selection(&context_, outcomes_);
    selection.run();
  }

  ScopedCaptureLogger logger_;
  EngineContext context_{
      std::make_shared<Posix::ThreadFactory>(),
      std::make_shared<SuiteClock>(SuiteClock::kMonotonic, std::make_shared<Posix::SystemClock>()),
      std::make_shared<SocketFactory>()};
  std::shared_ptr<Outcomes> outcomes_ = std::make_shared<Outcomes>();
};

TEST_F(ServerSelectionIntegrationTest, TheFastestIsChosenAndAClosedPortFails) {
  TestServer slow({"--delay", "PING=150"}, false);
  TestServer fast({"--delay", "PING=5"}, false);
  TestServer middle({"--delay", "PING=60"}, false);
  TestServer closed({"--refuse"}, false);
  for (const TestServer* server : {&slow, &fast, &middle, &closed}) {
    ASSERT_TRUE(server->running()) << server->error();
  }
  configure({{1, slow.port()}, {2, closed.port()}, {3, fast.port()}, {4, middle.port()}},
            "{\"pingCount\":3}");
  runSelection();

  EXPECT_EQ(selectedIds(), (std::vector<int>{3, 4, 1}));
  EXPECT_FALSE(outcomes_->noServers);
  ASSERT_EQ(outcomes_->failures.count(2), 1u);
  EXPECT_TRUE(outcomes_->failures[2].isError());
  EXPECT_GE(outcomes_->latencies[3], 5000);
  EXPECT_GE(outcomes_->latencies[4], 60000);
  EXPECT_GE(outcomes_->latencies[1], 150000);

  const ServerSelectionResult& result = context_.getServerSelectionResult();
  ASSERT_EQ(result.pingDetails.size(), 4u);
  const PingDetails& best = result.pingDetails.front();
  EXPECT_TRUE(best.success);
  EXPECT_EQ(best.pings.size(), 3u);
  EXPECT_EQ(best.remoteIp, "127.0.0.1");
  EXPECT_NE(best.major, 0u);  // the server greeted
  EXPECT_DOUBLE_EQ(best.latency, static_cast<double>(outcomes_->latencies[3]) / 1000.0);
  const PingDetails& failed = result.pingDetails.back();
  EXPECT_EQ(failed.server.id, 2);
  EXPECT_FALSE(failed.success);
  EXPECT_TRUE(failed.pings.empty());
  EXPECT_GE(result.elapsed, 150 * 3);
}

TEST_F(ServerSelectionIntegrationTest, NoCandidateAnswers) {
  TestServer closed({"--refuse"}, false);
  ASSERT_TRUE(closed.running()) << closed.error();
  configure({{1, closed.port()}, {2, closed.port()}}, "{}");
  runSelection();
  EXPECT_TRUE(outcomes_->noServers);
  EXPECT_EQ(outcomes_->failures.size(), 2u);
  EXPECT_FALSE(context_.getServerSelectionResult().hasServers());
  EXPECT_EQ(context_.getServerSelectionResult().pingDetails.size(), 2u);
}

// Five candidates on one server, so that its log has one time base. A
// candidate is being measured from its test connection's open until its last ping
// was answered: the reply goes out the delay after the server logged the ping,
// and the next candidate cannot start before that.
TEST_F(ServerSelectionIntegrationTest, NoMoreThanTheConcurrencyMeasuredAtOnce) {
  constexpr uint64_t kDelayMillis = 150;
  TestServer server({"--delay", "PING=" + std::to_string(kDelayMillis)});
  ASSERT_TRUE(server.running()) << server.error();
  configure({{1, server.port()},
             {2, server.port()},
             {3, server.port()},
             {4, server.port()},
             {5, server.port()}},
            "{\"pingCount\":2,\"maxConcurrency\":2}");
  runSelection();
  EXPECT_EQ(selectedIds().size(), 5u);

  std::map<uint64_t, std::pair<uint64_t, uint64_t>> measured;  // connection: open, end
  for (const auto& entry : server.log()) {
    if (entry.connection == 0) continue;
    auto& span = measured[entry.connection];
    if (entry.event == "open") span.first = entry.micros;
    // Half the delay: well inside the time the reply was held back.
    if (entry.event == "cmd" && entry.detail.rfind("PING", 0) == 0)
      span.second = entry.micros + kDelayMillis * 1000 / 2;
  }
  std::vector<std::pair<uint64_t, int>> edges;  // time, +1 start / -1 end; ends sort first
  for (const auto& [connection, span] : measured) {
    // Each candidate's address probe opens and closes a connection of its own.
    if (span.second == 0) continue;
    edges.emplace_back(span.first, 1);
    edges.emplace_back(span.second, -1);
  }
  ASSERT_EQ(edges.size(), 2u * 5u);
  std::sort(edges.begin(), edges.end());
  int inFlight = 0;
  int most = 0;
  for (const auto& edge : edges) {
    inFlight += edge.second;
    most = std::max(most, inFlight);
  }
  // Whether two actually overlap depends on how fast suites are made (slow
  // under the sanitizers); the scripted test shows that they do.
  EXPECT_LE(most, 2);
  EXPECT_GE(most, 1);
}

}  // namespace
}  // namespace Quarn
