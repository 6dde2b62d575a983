/*
 * Checks how parseServer and parseServerSelection build their records from JSON. A bad field costs
 * only that field: it takes its default and the rest of the record is still read. The server tests
 * cover the two ways of giving an address, the fixture document and fields of the wrong type. The
 * last test covers the selection settings, where a zero concurrency is raised to one instead of
 * taking the default.
 */
#include "engine/config/Server.h"

#include <gtest/gtest.h>

#include "support/platform/CaptureLogger.h"
#include "support/platform/JsonTree.h"

namespace Quarn::Config {
namespace {

using Testing::jsonTree;
using Testing::readTestData;

// IPv6 is allowed unless a test says otherwise; passing false is what makes the parsed server
// ipv4Only.
Server readServer(const std::string& object, bool ipv6 = true) {
  return parseServer(jsonTree(object), ipv6);
}

TEST(ServerConfigTest, HostFormsAndPorts) {
  struct Case {
    const char* object;
    const char* host;
    uint16_t port;
  };
  // "host" carries its port after a colon and makes a separate "port" key count for nothing: 9000
  // beside it still gives 8080. "hostname" goes with "port". A port that is zero, not a number or
  // too large becomes 8080, so 70000 does not wrap to 4464, and the host name is kept. Brackets
  // around an IPv6 address are removed.
  const Case cases[] = {
      {R"({"host": "speed.example.test:5060"})", "speed.example.test", 5060},
      {R"({"host": "speed.example.test", "port": 9000})", "speed.example.test", 8080},
      {R"({"host": "speed.example.test:abc"})", "speed.example.test", 8080},
      {R"({"host": "speed.example.test:70000"})", "speed.example.test", 8080},
      {R"({"host": "speed.example.test:0"})", "speed.example.test", 8080},
      {R"({"host": "speed.example.test:"})", "speed.example.test", 8080},
      {R"({"host": "[2001:db8::5]:8443"})", "2001:db8::5", 8443},
      {R"({"host": ""})", "", 8080},
      {R"({"hostname": "speed.example.test", "port": "9000"})", "speed.example.test", 9000},
      {R"({"hostname": "speed.example.test", "port": 9001})", "speed.example.test", 9001},
      {R"({"hostname": "speed.example.test", "port": 70000})", "speed.example.test", 8080},
      {R"({"hostname": "speed.example.test", "port": "80a"})", "speed.example.test", 8080},
      {R"({"hostname": "speed.example.test", "port": 0})", "speed.example.test", 8080},
      {R"({"hostname": "speed.example.test"})", "speed.example.test", 8080},
      {R"({"port": 9000})", "", 9000},
      {R"({})", "", 8080},
  };
  for (const Case& c : cases) {
    Server server = readServer(c.object);
    EXPECT_EQ(server.host, c.host) << c.object;
    EXPECT_EQ(server.port, c.port) << c.object;
  }
  // The capture starts after the table, so the warning found below must come from the port of -1.
  Testing::ScopedCaptureLogger log;
  EXPECT_EQ(readServer(R"({"hostname": "h", "port": -1})").port, 8080);
  EXPECT_TRUE(log->contains("negative"));
}

TEST(ServerConfigTest, FixtureServers) {
  ptree document = jsonTree(readTestData("engine-config.json"));
  std::vector<Server> servers;
  // A JSON array becomes children with empty keys, so only child.second, the element itself, is of
  // use.
  for (const auto& child : document.get_child("servers")) {
    servers.push_back(parseServer(child.second, false));
  }
  // Fatal, because the lines below index both elements.
  ASSERT_EQ(servers.size(), 2u);
  const Server& first = servers[0];
  EXPECT_TRUE(first.ipv4Only);
  EXPECT_EQ(first.timeoutSeconds, 3);
  EXPECT_EQ(first.connectAttempts, 3);
  EXPECT_EQ(first.addressMode, 1u);
  EXPECT_EQ(first.id, 42);
  EXPECT_EQ(first.url, "");
  EXPECT_EQ(first.host, "speed1.example.test");
  EXPECT_EQ(first.port, 5060);
  // The name is UTF-8 written as bytes. The second escape ends before "r", which is no hexadecimal
  // digit.
  EXPECT_EQ(first.name, "Z\xC3\xBCrich");
  EXPECT_EQ(first.sponsor, "Example Net");
  EXPECT_EQ(first.country, "Switzerland");
  EXPECT_EQ(first.rank, 3);
  EXPECT_FLOAT_EQ(first.lat, 47.37f);
  EXPECT_FLOAT_EQ(first.lon, 8.54f);
  EXPECT_TRUE(first.isSponsored);
  EXPECT_EQ(first.sponsorAdjustment, 5);

  const Server& second = servers[1];
  EXPECT_EQ(second.id, 43);
  EXPECT_EQ(second.url, "http://speed2.example.test/speedtest/upload.php");
  EXPECT_EQ(second.host, "speed2.example.test");
  EXPECT_EQ(second.port, 9000);
  EXPECT_FALSE(second.isSponsored);
  EXPECT_EQ(second.sponsorAdjustment, -2);
}

TEST(ServerConfigTest, DefaultsAndConversions) {
  // A record built without any JSON has the same id and address defaults as one parsed from an
  // empty object below.
  Server record;
  EXPECT_FALSE(record.ipv4Only);
  EXPECT_EQ(record.id, -1);
  EXPECT_EQ(record.port, 8080);
  EXPECT_EQ(record.timeoutSeconds, 3);

  Server empty = readServer("{}");
  EXPECT_EQ(empty.id, -1);
  EXPECT_EQ(empty.host, "");
  EXPECT_EQ(empty.name, "");
  EXPECT_FALSE(empty.ipv4Only);
  // The flag follows the argument alone here, as the object is empty.
  EXPECT_TRUE(readServer("{}", false).ipv4Only);

  // Each field has a value its type cannot take, and each falls back by itself. The adjustment 1.5
  // becomes 0 and is not cut to 1.
  Server odd = readServer(R"({"id": "seven", "rank": "high", "lat": "north", "sponsored": "yes",
                              "adjustment": 1.5})");
  EXPECT_EQ(odd.id, -1);
  EXPECT_EQ(odd.rank, 0);
  EXPECT_EQ(odd.lat, 0.0f);
  EXPECT_FALSE(odd.isSponsored);
  EXPECT_EQ(odd.sponsorAdjustment, 0);
  EXPECT_EQ(readServer(R"({"id": "12"})").id, 12);
}

TEST(ServerConfigTest, SelectionSettings) {
  ServerSelection defaults = parseServerSelection(nullptr);
  EXPECT_EQ(defaults.serverCount, 10);
  EXPECT_EQ(defaults.pingCount, 3);
  EXPECT_EQ(defaults.maxConcurrency, 10);
  EXPECT_EQ(defaults.latencyMethod, StatisticType::Min);

  // 256 and 300 are too large and give the default 10, not the wrapped 0 and 44. A pingCount of 0
  // is kept as it is.
  ptree node = jsonTree(R"({"serverCount": 256, "pingCount": 0, "maxConcurrency": 300,
                            "latencyMethod": "mean"})");
  ServerSelection odd = parseServerSelection(&node);
  EXPECT_EQ(odd.serverCount, 10);
  EXPECT_EQ(odd.pingCount, 0);
  EXPECT_EQ(odd.maxConcurrency, 10);
  EXPECT_EQ(odd.latencyMethod, StatisticType::Mean);

  Testing::ScopedCaptureLogger log;
  ptree zero = jsonTree(R"({"maxConcurrency": 0})");
  // Zero is raised to 1 and logged; it does not become the default 10 that an oversized value
  // gets.
  EXPECT_EQ(parseServerSelection(&zero).maxConcurrency, 1);
  EXPECT_TRUE(log->contains("maxConcurrency = 0"));
}

}  // namespace
}  // namespace Quarn::Config
