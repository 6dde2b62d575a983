/*
 * Reads one test-server record and the server-selection settings from property-tree nodes, with
 * defaults for what is missing. The socket time-out, connect attempts and address mode are not
 * read from the node and keep the values of the Server record.
 */
#include "engine/config/Server.h"

#include "platform/Url.h"

namespace Quarn::Config {

Server parseServer(const ptree& node, bool isIPv6Enabled) {
  Server server;
  server.ipv4Only = !isIPv6Enabled;
  server.id = getOr("id", &node, kDefaultServerId);
  server.url = getOr("url", &node, "");
  server.name = getOr("name", &node, "");
  server.sponsor = getOr("sponsor", &node, "");
  server.country = getOr("country", &node, "");
  server.rank = getOr("rank", &node, 0);
  server.lat = getOr("lat", &node, 0.0f);
  server.lon = getOr("lon", &node, 0.0f);
  server.isSponsored = getOr("sponsored", &node, false);
  server.sponsorAdjustment = getOr("adjustment", &node, 0);

  // When "host" is present, "hostname" and "port" are ignored, even if "host" carries no port.
  if (const ptree* host = findNode(&node, "host")) {
    // parseHostPort keeps the default for a missing port and for one outside 1 to 65535.
    HostPort hostPort = parseHostPort(host->data(), kDefaultServerPort, ':');
    server.host = hostPort.host;
    server.port = static_cast<uint16_t>(hostPort.port);
  } else {
    server.host = getOr("hostname", &node, "");
    server.port = getOr("port", &node, kDefaultServerPort);
    // 70000 does not fit a uint16_t and has already given the default, but 0 converts and is
    // caught here.
    if (server.port == 0) server.port = kDefaultServerPort;
  }
  return server;
}

ServerSelection parseServerSelection(const ptree* node) {
  ServerSelection settings;
  settings.serverCount = getOr("serverCount", node, kDefaultSelectionServerCount);
  settings.pingCount = getOr("pingCount", node, kDefaultSelectionPingCount);
  settings.maxConcurrency = getOr("maxConcurrency", node, kDefaultSelectionMaxConcurrency);
  if (settings.maxConcurrency == 0) {
    warnReplaced("serverSelection.maxConcurrency", "0", "must not be 0", "1");
    // The smallest count that still lets a candidate start, not the default of 10.
    settings.maxConcurrency = 1;
  }
  settings.latencyMethod = parseStatisticType(getOr("latencyMethod", node, kDefaultLatencyMethod));
  return settings;
}

}  // namespace Quarn::Config
