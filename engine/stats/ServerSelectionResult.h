// The outcome of server selection: one PingDetails per candidate and the servers
// that answered, best first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/config/Server.h"
#include "engine/connection/NetworkInfo.h"
#include "platform/Error.h"
#include "platform/Json.h"

namespace Quarn {

// The latency result of one candidate server.
class PingDetails : public JsonSerializable {
 public:
  Config::Server server;
  double latency = 0.0;  // ms: the latency statistic plus the sponsor adjustment; 0 until measured
  double jitter = 0.0;   // ms
  NetworkInfo networkInfo;
  std::string remoteIp;       // the server's resolved address
  std::vector<double> pings;  // ms, one per answered ping
  bool success = false;
  uint32_t major = 0;  // server version; 0 when the server did not greet
  uint32_t minor = 0;
  uint32_t patch = 0;
  std::string build;
  Error error;  // of a failed test

  // Successful candidates first, then by latency.
  bool operator<(const PingDetails& other) const {
    if (success != other.success) return success;
    return latency < other.latency;
  }
  bool operator>(const PingDetails& other) const { return other < *this; }
  bool operator<=(const PingDetails& other) const { return !(other < *this); }
  bool operator>=(const PingDetails& other) const { return !(*this < other); }

  // "server" (the id); "latency" and "jitter" (ms, three decimals) only when the
  // latency is above 0; "remoteIp", "internalIp", "externalIp" and "interface"
  // with "isVpn" when known; "success"; "serverVersion" when the server greeted;
  // "pings"; and for a failed candidate "error" with "errorCode" (the sub-code)
  // and "message".
  boost::property_tree::ptree toJson() const override;
};

class ServerSelectionResult : public JsonSerializable {
 public:
  std::vector<Config::Server> servers;   // the successful candidates, best first
  std::vector<PingDetails> pingDetails;  // every candidate, sorted
  std::string timestamp;                 // "%Y-%m-%dT%H:%M:%SZ" when selection started
  int64_t elapsed = 0;                   // ms that selection took

  bool hasServers() const { return !servers.empty(); }

  // Sorts `details` stably (successful first, then by adjusted latency; equal
  // latencies keep their order) into pingDetails, and puts the servers of the
  // leading successful entries into servers.
  void setPingDetails(std::vector<PingDetails> details);

  // "closestServerId" when there is a server, "closestPingDetails" (every
  // candidate, failed ones included) when there are any, "elapsed", "timestamp".
  boost::property_tree::ptree toJson() const override;
};

}  // namespace Quarn
