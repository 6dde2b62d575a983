/*
 * Ranks the candidates of a server selection and writes them as JSON. setPingDetails sorts the
 * details and derives the server list from them; toJson then takes the front of that list as the
 * closest server, so the sorting has to come first.
 */
#include "engine/stats/ServerSelectionResult.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/Socket.h"

namespace Quarn {
namespace {

using boost::property_tree::ptree;

// Three decimals as text; toJsonText writes it as a JSON number.
std::string threeDecimals(double value) {
  // Rounded, not cut: 12.3456 becomes "12.346".
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

void putIfNotEmpty(ptree& tree, const char* key, const std::string& value) {
  if (!value.empty()) tree.put(key, value);
}

}  // namespace

ptree PingDetails::toJson() const {
  ptree tree;
  tree.put("server", server.id);
  if (latency > 0.0) {
    tree.put("latency", threeDecimals(latency));
    tree.put("jitter", threeDecimals(jitter));
  }
  putIfNotEmpty(tree, "remoteIp", remoteIp);
  putIfNotEmpty(tree, "internalIp", networkInfo.getDeviceAddress());
  putIfNotEmpty(tree, "externalIp", networkInfo.getExternalAddress());
  if (!networkInfo.getInterfaceName().empty()) {
    tree.put("interface", networkInfo.getInterfaceName());
    tree.put("isVpn", isVpnInterface(networkInfo.interfaceInfo()));
  }
  tree.put("success", success);
  if (major != 0) {
    ptree version;
    version.put("major", major);
    version.put("minor", minor);
    version.put("patch", patch);
    version.put("build", build);
    tree.add_child("serverVersion", version);
  }
  if (!pings.empty()) {
    ptree list;
    for (double ping : pings)
      list.push_back(std::make_pair(std::string(), ptree(threeDecimals(ping))));
    tree.add_child("pings", list);
  }
  if (!success) {
    // The dot in the key is a path separator, so both values end up inside one "error" object.
    tree.put("error.errorCode", static_cast<int>(error.subCode()));
    tree.put("error.message", error.message());
  }
  return tree;
}

void ServerSelectionResult::setPingDetails(std::vector<PingDetails> details) {
  // Success is compared before latency, so a failed candidate with latency 0 cannot lead: A (20
  // ms), B (failed, 0) and C (10 ms) become C, A, B.
  std::stable_sort(details.begin(), details.end());
  pingDetails = std::move(details);
  servers.clear();
  for (const PingDetails& entry : pingDetails) {
    // The failures are all at the end, so the first one ends the list: C and A in that example.
    if (!entry.success) break;
    servers.push_back(entry.server);
  }
}

ptree ServerSelectionResult::toJson() const {
  ptree tree;
  if (!servers.empty()) tree.put("closestServerId", servers.front().id);
  if (!pingDetails.empty()) {
    ptree list;
    for (const PingDetails& entry : pingDetails)
      list.push_back(std::make_pair(std::string(), entry.toJson()));
    tree.add_child("closestPingDetails", list);
  }
  tree.put("elapsed", elapsed);
  tree.put("timestamp", timestamp);
  return tree;
}

}  // namespace Quarn
