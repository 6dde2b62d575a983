/*
 * Checks how recorded bytes become samples, connection records and per-server sums, and how a
 * suite stores the statistics of its stages. Most throughput tests open a connection from the
 * stage's statistics, record bytes at chosen times, close it and read the stage back as JSON. The
 * close has to come before that reading, because a connection that is still open is left out.
 * Making a sample also raises a flag on the stage, which a reader clears. The concurrency test
 * runs the same calls on real threads and compares the final sum with the bytes written.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/stats/SuiteStats.h"
#include "platform/Json.h"
#include "platform/posix/Threads.h"

namespace Quarn::EngineStats {
namespace {

using boost::property_tree::ptree;

Config::Server server(int32_t id, const std::string& host, uint16_t port = 8080) {
  Config::Server record;
  record.id = id;
  record.host = host;
  record.port = port;
  return record;
}

std::string json(const JsonSerializable& record) { return toJsonText(record.toJson(), false); }

// gtest builds a new fixture object for each test, so connections, samples and the changed flag
// never carry over.
class EngineStatsTest : public ::testing::Test {
 protected:
  std::shared_ptr<IThreadFactory> threads_ = std::make_shared<Posix::ThreadFactory>();
  // Has to stay below threads_: members are initialised in declaration order, and this one is
  // built from the factory.
  std::shared_ptr<ThroughputStats> stats_ = std::make_shared<ThroughputStats>(threads_);

  // A connection to `record` opened at 100 µs.
  std::shared_ptr<ConnectionStats> open(const Config::Server& record) {
    auto connection = stats_->newConnection();
    // The server is set before any bytes are recorded, because a sample reports the connection's
    // server to the stage.
    connection->setServer(record);
    connection->setOpenedAt(100);
    return connection;
  }
};

TEST_F(EngineStatsTest, SamplesWithinTheIntervalFoldIntoTheLastSample) {
  auto connection = open(server(7, "host"));
  connection->recordBytes(1, 400, false);       // first bytes: always a sample
  connection->recordBytes(300000, 100, false);  // pending
  connection->recordBytes(500001, 100, false);  // 500000 after the first: a sample of 200
  connection->recordBytes(700000, 500, false);  // pending at the close
  connection->close(990);

  // The 500 bytes pending at the close join the last sample, which grows from 200 to 700 and keeps
  // its time of 500001. No third sample appears, and the total is 400 + 700 = 1100.
  EXPECT_EQ(
      "{\"connectionStats\":{\"servers\":[{\"id\":7,\"hostname\":\"host\",\"port\":8080,"
      "\"bytes\":1100}],\"connections\":[{\"serverId\":7,\"hostname\":\"host\",\"port\":8080,"
      "\"openedAt\":100,\"closedAt\":990,\"bytes\":1100,\"samples\":[[400,1],[700,500001]]}]}}\n",
      json(*stats_));
}

TEST_F(EngineStatsTest, ForcedBytesMakeASampleAtOnce) {
  auto connection = open(server(1, "a"));
  connection->recordBytes(1000, 10, false);
  // Forcing makes a sample only 1000 µs after the previous one, where unforced bytes would have
  // stayed pending, as the 30 below do.
  connection->recordBytes(2000, 20, true);
  connection->recordBytes(3000, 30, false);
  ASSERT_EQ(2u, connection->getSamples().size());
  EXPECT_EQ(20u, connection->getSamples().back().bytes);
  EXPECT_EQ(30u, connection->getPendingBytes());
}

// A connection torn down before one sample interval passed keeps what it moved.
TEST_F(EngineStatsTest, AConnectionClosedEarlyStillCounts) {
  auto connection = open(server(3, "early"));
  connection->recordBytes(120000, 65536, false);
  connection->close(200000);
  ptree tree = stats_->toJson();
  // A property tree stores array elements as children with an empty key, so the empty step between
  // the two dots selects the first element.
  EXPECT_EQ(65536u, tree.get<uint64_t>("connectionStats.connections..bytes"));
  EXPECT_EQ(65536u, tree.get<uint64_t>("connectionStats.servers..bytes"));
}

// A connection needs both a close and some bytes to be listed. The first one here has bytes but no
// close, the second a close but no bytes, and their servers are missing from the sums too.
TEST_F(EngineStatsTest, OpenAndEmptyConnectionsAreLeftOut) {
  auto stillOpen = open(server(1, "a"));
  stillOpen->recordBytes(10, 100, true);
  auto empty = open(server(2, "b"));
  empty->close(500);
  auto counted = open(server(3, "c"));
  counted->recordBytes(10, 5, true);
  counted->close(600);

  // get_child returns a reference into the tree it is called on, so the subtree is copied out
  // instead of being held past the toJson result.
  ptree tree = stats_->toJson().get_child("connectionStats");
  ASSERT_EQ(1u, tree.get_child("connections").size());
  EXPECT_EQ(3, tree.get_child("connections").front().second.get<int>("serverId"));
  ASSERT_EQ(1u, tree.get_child("servers").size());
  EXPECT_EQ(3, tree.get_child("servers").front().second.get<int>("id"));
}

// Servers are grouped by id alone: the two connections to id 9 add up to 1000 + 300 = 1300
// although their host names differ. Id 4 was opened after the first 9 but is listed before it.
TEST_F(EngineStatsTest, ConnectionsToOneServerAreSummedPerServerInIdOrder) {
  auto first = open(server(9, "nine"));
  auto second = open(server(4, "four"));
  auto third = open(server(9, "nine-renamed"));
  first->recordBytes(1, 1000, true);
  second->recordBytes(1, 10, true);
  third->recordBytes(1, 300, true);
  for (auto& c : {first, second, third}) c->close(700);

  ptree servers = stats_->toJson().get_child("connectionStats.servers");
  ASSERT_EQ(2u, servers.size());
  auto it = servers.begin();
  EXPECT_EQ(4, it->second.get<int>("id"));
  EXPECT_EQ(10u, it->second.get<uint64_t>("bytes"));
  ++it;
  EXPECT_EQ(9, it->second.get<int>("id"));
  EXPECT_EQ(1300u, it->second.get<uint64_t>("bytes"));
  // The record of the latest connection to that id names the server.
  EXPECT_EQ("nine-renamed", it->second.get<std::string>("hostname"));
  EXPECT_EQ(3u, stats_->toJson().get_child("connectionStats.connections").size());
}

// The first close is final. The second one does not move the closing time from 400 to 900, and the
// late 70 bytes are dropped even though they are forced.
TEST_F(EngineStatsTest, NothingChangesAfterTheClose) {
  auto connection = open(server(1, "a"));
  connection->recordBytes(1, 50, true);
  connection->close(400);
  connection->close(900);
  connection->recordBytes(2, 70, true);
  EXPECT_EQ(400, connection->getClosedAt());
  EXPECT_EQ(50u, connection->toJson().get<uint64_t>("bytes"));
}

TEST_F(EngineStatsTest, SamplesReportTheirServerToTheAggregate) {
  EXPECT_FALSE(stats_->serversChanged());
  auto connection = open(server(5, "five"));
  connection->recordBytes(1, 1, false);
  EXPECT_TRUE(stats_->serversChanged());
  ASSERT_EQ(1u, stats_->servers().size());
  EXPECT_EQ(5, stats_->servers()[0].id);
  // The flag stays up until a reader clears it, so it is lowered here to show that pending bytes
  // alone do not raise it again.
  stats_->setServersChanged(false);
  connection->recordBytes(2, 1, false);  // pending: no sample, no report
  EXPECT_FALSE(stats_->serversChanged());
}

TEST_F(EngineStatsTest, AnUnusedStageHasEmptyArrays) {
  // A property tree has no array type, and its JSON writer prints a node without children as an
  // empty string. A parser of this text must accept "" where a filled stage has an array.
  EXPECT_EQ("{\"connectionStats\":{\"servers\":\"\",\"connections\":\"\"}}\n", json(*stats_));
}

TEST(LatencyStatsTest, PingsInMilliseconds) {
  LatencyStats stats(std::make_shared<Posix::ThreadFactory>());
  stats.addPing(12345);
  stats.addPing(1);
  // Pings go in as microseconds and come out divided by 1000. The long tail of 12.345 is the
  // nearest double written out with 17 significant digits.
  EXPECT_EQ("{\"pings\":[12.345000000000001,0.001]}\n", json(stats));
  EXPECT_FALSE(stats.serversChanged());
  EXPECT_TRUE(stats.servers().empty());
}

TEST(SuiteStatsTest, TheFirstStatisticsOfATypeStay) {
  SuiteStats suite(std::make_shared<Posix::ThreadFactory>());
  auto first = suite.createThroughputStats(3);
  auto second = suite.createThroughputStats(3);
  // A second call for the same type still returns a usable object, but the suite does not keep it:
  // bytes recorded there would not show up through getStageStats(3).
  EXPECT_NE(first, second);
  EXPECT_EQ(first, suite.getStageStats(3));
}

TEST(SuiteStatsTest, AnUnknownTypeLeavesAnEmptyEntryThatStays) {
  SuiteStats suite(std::make_shared<Posix::ThreadFactory>());
  // The lookup itself stores the empty entry for type 4, and the later create does not replace it.
  // Type 2 was not looked up first, so its statistics are stored as usual.
  EXPECT_EQ(nullptr, suite.getStageStats(4));
  auto created = suite.createThroughputStats(4);
  EXPECT_NE(nullptr, created);
  EXPECT_EQ(nullptr, suite.getStageStats(4));
  auto latency = suite.createLatencyStats(2);
  EXPECT_EQ(latency, suite.getStageStats(2));
}

TEST(SuiteStatsTest, LoadedLatencyMeasurementsAreReplacedWhole) {
  SuiteStats suite(std::make_shared<Posix::ThreadFactory>());
  suite.setLoadedLatencyMeasurements(2, {{1, 100, 5.5, 0}, {2, 200, 6.5, 0.1}});
  // The second call leaves one measurement, not three, so a caller has to pass the full list each
  // time.
  suite.setLoadedLatencyMeasurements(2, {{3, 300, 7.5, 0}});
  auto stored = suite.getLoadedLatencyMeasurements(2);
  ASSERT_EQ(1u, stored.size());
  EXPECT_EQ(3u, stored[0].id);
  EXPECT_TRUE(suite.getLoadedLatencyMeasurements(0).empty());
}

TEST(LoadedLatencyTest, MeasurementTypeNames) {
  // Unknown types keep their number in the name, printed as a signed value: 0xFFFFFFFF reads as
  // -1.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, "udpStandalone"}, {1, "udpParallel"},    {2, "tcpDownload"},
      {3, "tcpUpload"},     {4, "udpIosDownload"}, {5, "udpIosMidStage"},
      {6, "udpIosUpload"},  {7, "invalidType:7"},  {0xFFFFFFFFu, "invalidType:-1"}};
  for (const auto& c : cases) EXPECT_EQ(c.second, LoadedLatency::measurementTypeName(c.first));
}

// Writers record bytes on their connections while a reader serialises the stage
// over and over: run under ThreadSanitizer, this shows the two locks are taken in
// one order only (connection, then aggregate).
TEST(EngineStatsConcurrencyIntegration, WritersAndAReader) {
  auto threads = std::make_shared<Posix::ThreadFactory>();
  auto stats = std::make_shared<ThroughputStats>(threads);
  constexpr int kWriters = 4;
  // A local struct cannot use ordinary local variables of the enclosing function, but it can read
  // a constexpr value such as this one.
  constexpr int kSteps = 2000;

  struct Writer : Runnable {
    std::shared_ptr<ConnectionStats> connection;
    int index = 0;
    void run() override {
      for (int step = 1; step <= kSteps; ++step) {
        // Setting the server again while the reader is serialising exercises that path under
        // contention as well.
        if (step % 100 == 0) {
          Config::Server record;
          record.id = index;
          record.host = "server" + std::to_string(index);
          connection->setServer(record);
        }
        // Time advances 100000 µs per step, so both kinds of sample occur: unforced ones once
        // 500000 µs have passed, and forced ones at each seventh step.
        connection->recordBytes(static_cast<uint64_t>(step) * 100000, 10, step % 7 == 0);
      }
      // Without the close the connection would be missing from the totals checked at the end.
      connection->close(1);
    }
  };
  struct Reader : Runnable {
    std::shared_ptr<ThroughputStats> stats;
    std::atomic<bool>* stop = nullptr;
    void run() override {
      while (!stop->load()) {
        stats->toJson();
        stats->servers();
        stats->setServersChanged(false);
      }
    }
  };

  std::atomic<bool> stop{false};
  auto reader = std::make_shared<Reader>();
  reader->stats = stats;
  reader->stop = &stop;
  auto readerThread = startThread(*threads, reader);
  std::vector<std::shared_ptr<IThread>> writers;
  for (int i = 0; i < kWriters; ++i) {
    auto writer = std::make_shared<Writer>();
    writer->connection = stats->newConnection();
    writer->index = i;
    writers.push_back(startThread(*threads, writer));
  }
  for (auto& writer : writers) writer->join();
  // Stopped only after the writers have joined, so the reader can overlap all of their work.
  // Joining it next keeps the local flag alive for as long as the reader uses its pointer.
  stop = true;
  readerThread->join();

  ptree tree = stats->toJson().get_child("connectionStats");
  EXPECT_EQ(static_cast<size_t>(kWriters), tree.get_child("connections").size());
  uint64_t total = 0;
  for (const auto& entry : tree.get_child("servers")) total += entry.second.get<uint64_t>("bytes");
  // 4 writers × 2000 steps × 10 bytes = 80000, however the threads interleaved.
  EXPECT_EQ(static_cast<uint64_t>(kWriters) * kSteps * 10, total);
}

}  // namespace
}  // namespace Quarn::EngineStats
