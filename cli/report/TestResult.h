// The application's record of one run: filled stage by stage by the runner's
// listeners, read by the outputters and the result upload. Plain values; the
// runner's listener writes while one stage runs at a time, and the main thread
// reads only after the last stage is done.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "engine/connection/NetworkInfo.h"
#include "engine/measure/Reading.h"
#include "engine/stats/ServerSelectionResult.h"
#include "platform/Json.h"

namespace Quarn::EngineStats {
class SuiteStats;
}

namespace Quarn::Result {

// Bytes per second as kilobits per second, truncated toward zero.
int64_t toKbps(int64_t bytesPerSecond);

// One stage: the latency record uses the two latency fields, the transfer
// records the others.
struct StageRecord {
  double latencyMs = 0.0;
  double jitterMs = 0.0;
  int64_t speed = 0;       // bytes per second
  int64_t duration = 0;    // µs
  std::string startTime;   // UTC "%Y-%m-%dT%H:%M:%SZ"
  std::string finishTime;  // UTC "%Y-%m-%dT%H:%M:%SZ"
  int64_t bytes = 0;
  uint8_t connectionCount = 0;  // at the end of the stage
  ReadingSnapshot snapshot;
  std::deque<ThroughputSample> samples;

  // Logs the byte count and duration at info level when both are at least 1.
  void logTotals(const std::string& label) const;
};

// Packet counters of the UDP packet-loss measurement; 65535 (-1 as signed
// 16-bit) and a loss of -1.0 mean no measurement.
struct PingRecord {
  uint16_t sent = 0xffff;
  uint16_t received = 0xffff;
  uint16_t maxIdReceived = 0xffff;
  uint16_t duplicates = 0xffff;
  double lossPercent = -1.0;

  bool isLossAvailable() const { return lossPercent >= 0.0; }
  // One info line with latency, jitter and the loss (or "N/A").
  void logSummary(double latencyMs, double jitterMs) const;
};

// Network information at the start of the tests or read after them.
class StartEnd : public JsonSerializable {
 public:
  NetworkInfo networkInfo;

  // JsonSerializable
  // "network.deviceIpAddress", "connectivity.isVPN" with "network.interface",
  // "network.macAddress", "network.externalIpAddress"; each only for a non-empty text.
  boost::property_tree::ptree toJson() const override;
};

// Facts about the configuration and the server choice.
class ConfigLoadData : public JsonSerializable {
 public:
  int32_t serverId = 0;
  std::string isp;               // "app.ispName"
  std::string configurationKey;  // "app.customerName"
  std::string selectionMethod;   // "ArgPref" or the selection's latency statistic
  std::string testMethod;        // "http" or "tcp"
  std::string dnsIp;             // the test server's address as the connection saw it
  int32_t downloadStartConns = 0;
  int32_t uploadStartConns = 0;
  int64_t retrievedAt = 0;  // seconds since the epoch

  // JsonSerializable
  // "initiation" is "user" when a standard stream is a terminal at the call.
  boost::property_tree::ptree toJson() const override;
  // The same with the terminal test given.
  boost::property_tree::ptree toJson(bool interactive) const;
};

class TestResult {
 public:
  // A stage's final reading as a transfer record.
  static StageRecord transferRecord(const Reading& reading);

  // toKbps of the download speed.
  int64_t downloadKbps() const;
  // toKbps of the primary upload record's speed.
  int64_t uploadKbps() const;
  // The client's upload record when the client measures (method 1), else the server's.
  StageRecord primaryUpload() const;

  StageRecord latency;
  StageRecord download;
  StageRecord uploadClient;
  StageRecord uploadServer;
  uint32_t uploadMeasureMethod = 1;  // 1: the client measures; otherwise the server does
  PingRecord packetLoss;
  StartEnd start;
  StartEnd end;
  ConfigLoadData config;
  ServerSelectionResult serverSelection;
  std::shared_ptr<EngineStats::SuiteStats> suiteStats;  // empty until the suite ends
};

// A packet counter of a reading as the result's 16-bit field: no value (below
// 0) stays 65535, "not available"; a count too large for the field saturates at
// 65534 instead of wrapping into "not available" or a small number.
uint16_t packetCountField(int32_t count);

// Records the final reading of a latency, download or upload stage in the
// result (the upload under the side that measured it, with the alternate's on
// the other side); the transfer stages also give the packet-loss counters.
// Other stage types record nothing.
void recordStageResult(TestResult& result, const Reading& reading);

}  // namespace Quarn::Result
