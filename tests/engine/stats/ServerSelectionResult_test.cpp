/*
 * Checks how ping results are ordered into a server selection and how both are written as JSON.
 * Candidates go in through setPingDetails, which sorts them and fills the server list from the
 * successful ones, and the tests compare the resulting ids. The JSON tests build records by hand
 * and compare the whole text, so field order, number format and left-out fields are all fixed by
 * them.
 */
#include "engine/stats/ServerSelectionResult.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Quarn {
namespace {

Config::Server server(int id, bool sponsored = false) {
  Config::Server record;
  record.id = id;
  record.isSponsored = sponsored;
  return record;
}

std::vector<int> idsOf(const std::vector<Config::Server>& servers) {
  std::vector<int> ids;
  for (const auto& record : servers) ids.push_back(record.id);
  return ids;
}

std::vector<int> idsOf(const std::vector<PingDetails>& details) {
  std::vector<int> ids;
  for (const auto& entry : details) ids.push_back(entry.server.id);
  return ids;
}

// Sets only what the ordering depends on, plus the id that identifies the entry afterwards. Tests
// that need an error, jitter or addresses add them to the returned copy.
PingDetails details(int id, bool success, double latency) {
  PingDetails entry;
  entry.server = server(id);
  entry.success = success;
  entry.latency = latency;
  return entry;
}

// expectedOrder covers all candidates after sorting, while expectedServers holds just the
// successful ones, in the same order.
struct SortCase {
  const char* name;
  std::vector<PingDetails> input;
  std::vector<int> expectedOrder;
  std::vector<int> expectedServers;
};

// Test lists and failure messages show a case by its name.
void PrintTo(const SortCase& c, std::ostream* out) { *out << c.name; }

class SelectionSortTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(SelectionSortTest, SortsSuccessfulFirstThenByLatencyStably) {
  const SortCase& c = GetParam();
  ServerSelectionResult result;
  // One call does both jobs: it sorts the details and derives the servers from them. Setting
  // pingDetails directly would not go through this step.
  result.setPingDetails(c.input);
  EXPECT_EQ(idsOf(result.pingDetails), c.expectedOrder);
  EXPECT_EQ(idsOf(result.servers), c.expectedServers);
  // Failed candidates do not count as servers, so NoneSucceeded has two ping details and still
  // reports none.
  EXPECT_EQ(result.hasServers(), !c.expectedServers.empty());
}

// The last argument turns each case's name into part of the test name, so the names have to be
// unique and limited to characters that gtest accepts there. In the case with mixed failures, 2
// and 4 tie at 50 and keep their input order, then the failed 3 (latency 0) comes before the
// failed 1 (latency 1).
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectionSortTest,
    ::testing::Values(
        SortCase{"FailedLast",
                 {details(1, false, 0), details(2, true, 30), details(3, true, 10)},
                 {3, 2, 1},
                 {3, 2}},
        SortCase{
            "EqualLatenciesKeepListOrder",
            {details(1, true, 20), details(2, true, 20), details(3, true, 20), details(4, true, 5)},
            {4, 1, 2, 3},
            {4, 1, 2, 3}},
        // A failed candidate's latency, whatever it holds, never moves it before a
        // successful one; among the failed ones it orders as among the others.
        SortCase{"FailedNeverBeforeSuccessful",
                 {details(1, false, 1), details(2, true, 50), details(3, false, 0),
                  details(4, true, 50)},
                 {2, 4, 3, 1},
                 {2, 4}},
        // A negative sponsor adjustment can bring a candidate below zero: it sorts first.
        SortCase{"NegativeAdjustedLatencyFirst",
                 {details(1, true, 3), details(2, true, -2)},
                 {2, 1},
                 {2, 1}},
        SortCase{"NoneSucceeded", {details(1, false, 0), details(2, false, 0)}, {1, 2}, {}},
        SortCase{"NoCandidates", {}, {}, {}}),
    [](const ::testing::TestParamInfo<SortCase>& info) { return std::string(info.param.name); });

// The comparison looks at success and latency, not at the server: ids 1 and 4 tie at 10, so <= and
// >= hold while < and > do not. The failed entry comes after the slow one although its latency of
// 0 is lower.
TEST(PingDetailsOrderTest, RelationalOperatorsFollowLessThan) {
  const PingDetails fast = details(1, true, 10);
  const PingDetails slow = details(2, true, 20);
  const PingDetails failed = details(3, false, 0);
  const PingDetails alsoFast = details(4, true, 10);
  EXPECT_TRUE(fast < slow);
  EXPECT_TRUE(slow < failed);
  EXPECT_FALSE(failed < fast);
  EXPECT_TRUE(slow > fast);
  EXPECT_TRUE(fast <= alsoFast);
  EXPECT_TRUE(fast >= alsoFast);
  EXPECT_FALSE(fast < alsoFast);
  EXPECT_FALSE(fast > alsoFast);
}

std::string compact(const JsonSerializable& record) { return toJsonText(record.toJson(), false); }

TEST(PingDetailsJsonTest, SuccessfulCandidateWithEverything) {
  PingDetails entry = details(4711, true, 25.25);
  entry.jitter = 1.5;
  entry.remoteIp = "192.0.2.10";
  // The third value, the hardware address, does not appear in the JSON. isVpn is not set by the
  // test: it comes out true here with tun0 and false with eth0 further down.
  InterfaceInfo local{"10.0.0.5", "tun0", "00:11:22:33:44:55"};
  entry.networkInfo = NetworkInfo(local, "198.51.100.7");
  entry.pings = {20.0, 21.125, 30.5};
  entry.major = 2;
  entry.minor = 11;
  entry.patch = 0;
  entry.build = "2024-01-05.1";
  // Latency, jitter and pings are written with three decimals, so 25.25 becomes 25.250.
  EXPECT_EQ(compact(entry),
            "{\"server\":4711,\"latency\":25.250,\"jitter\":1.500,\"remoteIp\":\"192.0.2.10\","
            "\"internalIp\":\"10.0.0.5\",\"externalIp\":\"198.51.100.7\",\"interface\":\"tun0\","
            "\"isVpn\":true,\"success\":true,\"serverVersion\":{\"major\":2,\"minor\":11,"
            "\"patch\":0,\"build\":\"2024-01-05.1\"},\"pings\":[20.000,21.125,30.500]}\n");
}

TEST(PingDetailsJsonTest, FailedCandidateCarriesTheErrorAndNoLatency) {
  PingDetails entry = details(9, false, 0);
  // Only the numeric code and the message are written; the kErrorSocket category is not.
  entry.error = Error(kErrorSocket, 111, "Connection refused");
  EXPECT_EQ(compact(entry),
            "{\"server\":9,\"success\":false,"
            "\"error\":{\"errorCode\":111,\"message\":\"Connection refused\"}}\n");
}

// Latency and jitter are written or left out together, depending on the latency alone: a jitter of
// 2.0 disappears when the latency is 0 or -3. The candidate still counts as successful.
TEST(PingDetailsJsonTest, NoLatencyOrJitterUnlessAboveZero) {
  for (double latency : {0.0, -3.0}) {
    PingDetails entry = details(5, true, latency);
    entry.jitter = 2.0;
    entry.networkInfo = NetworkInfo(InterfaceInfo{"10.0.0.5", "eth0", ""});
    EXPECT_EQ(compact(entry),
              "{\"server\":5,\"internalIp\":\"10.0.0.5\",\"interface\":\"eth0\","
              "\"isVpn\":false,\"success\":true}\n")
        << latency;
  }
}

// The failed candidate goes in first and comes out last, and closestServerId is the head of the
// sorted list, server 3 at 10 ms. A jitter of zero is still written as long as the latency is
// above zero.
TEST(ServerSelectionResultJsonTest, ClosestServerAndEveryCandidateInSortedOrder) {
  ServerSelectionResult result;
  PingDetails failed = details(1, false, 0);
  failed.error = Error(kErrorTestFailed, 0, "Latency test failed");
  result.setPingDetails({failed, details(2, true, 30), details(3, true, 10)});
  result.elapsed = 1234;
  result.timestamp = "2024-03-01T12:00:00Z";
  EXPECT_EQ(compact(result),
            "{\"closestServerId\":3,\"closestPingDetails\":["
            "{\"server\":3,\"latency\":10.000,\"jitter\":0.000,\"success\":true},"
            "{\"server\":2,\"latency\":30.000,\"jitter\":0.000,\"success\":true},"
            "{\"server\":1,\"success\":false,"
            "\"error\":{\"errorCode\":0,\"message\":\"Latency test failed\"}}],"
            "\"elapsed\":1234,\"timestamp\":\"2024-03-01T12:00:00Z\"}\n");
}

// With no candidates, both the closest id and the details array are left out, so a reader must not
// expect an empty array. An elapsed time of 0 is still written.
TEST(ServerSelectionResultJsonTest, WithoutCandidatesOnlyElapsedAndTimestamp) {
  ServerSelectionResult result;
  result.timestamp = "2024-03-01T12:00:00Z";
  EXPECT_EQ(compact(result), "{\"elapsed\":0,\"timestamp\":\"2024-03-01T12:00:00Z\"}\n");
}

}  // namespace
}  // namespace Quarn
