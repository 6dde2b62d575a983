// Test-server records of the configuration document ("servers") and the settings
// of the latency-based server selection ("suite.testStage.serverSelection").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/config/ConfigReader.h"
#include "engine/config/Defaults.h"
#include "engine/config/StatisticType.h"

namespace Quarn::Config {

// One test server. A plain value.
struct Server {
  bool ipv4Only = false;                                   // handed to the name resolver
  uint8_t timeoutSeconds = kDefaultNetworkTimeoutSeconds;  // socket time-out
  uint8_t connectAttempts = kDefaultConnectAttempts;       // resolved addresses tried in turn
  uint16_t port = kDefaultServerPort;
  uint32_t addressMode = kDefaultAddressMode;  // 0: only the current resolved address
  int32_t id = kDefaultServerId;
  std::string url;  // non-empty: the run uses the HTTP fallback test
  std::string host;
  std::string name;
  std::string sponsor;
  std::string country;
  int32_t rank = 0;
  float lat = 0;
  float lon = 0;
  bool isSponsored = false;
  int32_t sponsorAdjustment = 0;
};

// One child of "servers". The host and port come from "host" ("name:port", a port
// outside 1 to 65535 or no number giving 8080), or, without "host", from "hostname"
// and "port". ipv4Only is the opposite of the engine's isIPv6Enabled.
Server parseServer(const ptree& node, bool isIPv6Enabled);

struct ServerSelection {
  uint8_t serverCount = kDefaultSelectionServerCount;        // candidates per quota
  uint8_t pingCount = kDefaultSelectionPingCount;            // pings per candidate
  uint8_t maxConcurrency = kDefaultSelectionMaxConcurrency;  // candidates in flight; at least 1
  StatisticType latencyMethod = StatisticType::Min;          // ranks the candidates
};

// A null node gives the defaults. A concurrency of 0, which would let no candidate
// start, becomes 1 with a warning.
ServerSelection parseServerSelection(const ptree* node);

}  // namespace Quarn::Config
