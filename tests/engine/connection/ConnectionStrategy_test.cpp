/*
 * Checks which server each strategy picks, without any sockets. The round robin strategy keeps a
 * position that every next() or reconnect() moves on, so the tests compare whole sequences of
 * choices rather than single ones. The same-server strategy picks nothing itself and only hands
 * back the server it is given to reconnect to.
 */
#include "engine/connection/ConnectionStrategy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix/Threads.h"

namespace Quarn {
namespace {

std::vector<Config::Server> servers(int count) {
  std::vector<Config::Server> list;
  for (int i = 0; i < count; ++i) {
    Config::Server server;
    // The id encodes the index, so a test gets the chosen index back by subtracting 100.
    server.id = 100 + i;
    server.host = "server" + std::to_string(i);
    list.push_back(server);
  }
  return list;
}

std::shared_ptr<ILock> newLock() { return Posix::ThreadFactory().createLock(); }

struct RoundRobinCase {
  int serverCount;
  uint8_t count;
  uint8_t start;
  std::vector<int> expected;  // chosen indices of successive calls
};

// With 3 servers, count 10 and start 0, the position runs 0, 1, 2, 3 and then returns to 0.
// Position 3 still gives the last server, hence the doubled 2 in the expected row.
TEST(RoundRobinConnectionStrategyTest, ChoicesFollowTheTable) {
  const std::vector<RoundRobinCase> cases = {
      // The position wraps only once it passes the number of servers.
      {3, 10, 0, {0, 1, 2, 2, 0, 1, 2, 2, 0}},
      {3, 3, 0, {0, 1, 2, 0, 1, 2, 0}},
      {3, 1, 0, {0, 0, 0, 0}},
      {1, 1, 0, {0, 0, 0}},
      // A start beyond the list always gives the last server.
      {3, 10, 5, {2, 2, 2, 2}},
      {2, 1, 1, {1, 1, 1}},
      // The walk stays within count servers from start.
      {5, 2, 1, {1, 2, 1, 2, 1}},
      {5, 3, 2, {2, 3, 4, 2, 3, 4}},
      // Count 0 only steps on.
      {3, 0, 0, {0, 1, 2, 2, 0, 1}},
  };
  for (const auto& c : cases) {
    RoundRobinConnectionStrategy strategy(servers(c.serverCount), newLock(), c.count, c.start);
    std::vector<int> chosen;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      ServerChoice choice = strategy.next();
      ASSERT_TRUE(choice.ok);
      chosen.push_back(choice.server.id - 100);
    }
    EXPECT_EQ(c.expected, chosen) << c.serverCount << " servers, count " << int(c.count)
                                  << ", start " << int(c.start);
  }
}

TEST(RoundRobinConnectionStrategyTest, ReconnectIsTheNextChoice) {
  RoundRobinConnectionStrategy strategy(servers(3), newLock(), 3, 0);
  EXPECT_EQ(100, strategy.next().server.id);
  // Round robin ignores the server passed in: id 7 is not in the list, and the choice is simply
  // the next one, 101.
  Config::Server elsewhere;
  elsewhere.id = 7;
  EXPECT_EQ(101, strategy.reconnect(elsewhere).server.id);
  EXPECT_EQ(102, strategy.next().server.id);
}

TEST(RoundRobinConnectionStrategyTest, AnEmptyListHasNoServers) {
  RoundRobinConnectionStrategy strategy({}, newLock(), 1, 0);
  // The second call shows that a failed choice leaves the strategy in the same state.
  for (int i = 0; i < 2; ++i) {
    ServerChoice choice = strategy.next();
    EXPECT_FALSE(choice.ok);
    EXPECT_EQ(Error(13, "No servers"), choice.error);
    EXPECT_EQ(Config::kDefaultServerId, choice.server.id);
    EXPECT_TRUE(choice.server.host.empty());
  }
}

TEST(SameServerConnectionStrategyTest, OnlyReconnects) {
  SameServerConnectionStrategy strategy(servers(2), newLock());
  ServerChoice first = strategy.next();
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(Error(16, "SameServerConnectionStrategy may only be used to reconnect"), first.error);

  Config::Server previous;
  previous.id = 42;
  previous.host = "elsewhere";
  // The server comes back as given, although it is not in the strategy's own list.
  ServerChoice again = strategy.reconnect(previous);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(42, again.server.id);
  EXPECT_EQ("elsewhere", again.server.host);
}

}  // namespace
}  // namespace Quarn
