/*
 * Turns stage readings into the run's stored figures and renders those figures as log lines and
 * JSON. A final reading enters through recordStageResult, which picks the target record by stage
 * type, has transferRecord build it for download and upload, and passes the packet counters
 * through packetCountField. uploadKbps and primaryUpload then pick the upload side from
 * uploadMeasureMethod, so that field and the two upload records have to change together.
 */
#include "cli/report/TestResult.h"

#include "cli/system/SystemInfo.h"
#include "engine/config/Defaults.h"
#include "platform/Logger.h"
#include "platform/Socket.h"

namespace Quarn::Result {

namespace {

// Doubles as the upper bound in packetCountField: real counts end one below it, so a stored 65535
// is never a measured count.
constexpr uint16_t kNoPacketCount = 0xffff;

}  // namespace

// 1 kbit/s is 125 bytes/s: 312,500 gives 2500, and so does 312,624, since the remainder is
// dropped.
int64_t toKbps(int64_t bytesPerSecond) { return bytesPerSecond / 125; }

void StageRecord::logTotals(const std::string& label) const {
  // A record that no stage has filled holds zeros here and logs nothing.
  if (duration < 1 || bytes < 1) return;
  writeLog(LogInfo, __LINE__, "total %s bytes: %lld", label.c_str(), static_cast<long long>(bytes));
  writeLog(LogInfo, __LINE__, "total %s stage duration: %f ms", label.c_str(), duration / 1000.0);
}

void PingRecord::logSummary(double latencyMs, double jitterMs) const {
  if (isLossAvailable()) {
    writeLog(LogInfo, __LINE__, "latency %.0fms jitter: %.2fms packet loss %.2f%%", latencyMs,
             jitterMs, lossPercent);
  } else {
    writeLog(LogInfo, __LINE__, "latency %.0fms jitter %.2fms packet loss N/A", latencyMs,
             jitterMs);
  }
}

// The dotted keys are ptree paths, so the network values end up in one nested "network" object.
// With every text empty the tree is empty too.
boost::property_tree::ptree StartEnd::toJson() const {
  boost::property_tree::ptree tree;
  if (!networkInfo.getDeviceAddress().empty()) {
    tree.put("network.deviceIpAddress", networkInfo.getDeviceAddress());
  }
  if (!networkInfo.getInterfaceName().empty()) {
    // The VPN flag is derived from the interface, so it is written only when an interface name is
    // known; a missing flag means unknown, not false.
    tree.put("connectivity.isVPN", isVpnInterface(networkInfo.interfaceInfo()));
    tree.put("network.interface", networkInfo.getInterfaceName());
  }
  if (!networkInfo.getMacAddress().empty()) {
    tree.put("network.macAddress", networkInfo.getMacAddress());
  }
  if (!networkInfo.getExternalAddress().empty()) {
    tree.put("network.externalIpAddress", networkInfo.getExternalAddress());
  }
  return tree;
}

boost::property_tree::ptree ConfigLoadData::toJson() const { return toJson(CLI::isInteractive()); }

boost::property_tree::ptree ConfigLoadData::toJson(bool interactive) const {
  boost::property_tree::ptree tree;
  tree.put("server.id", serverId);
  tree.put("server.selectionMethod", selectionMethod);
  tree.put("server.dns.ip", dnsIp);
  tree.put("testMethod", testMethod);
  tree.put("isp", isp);
  tree.put("configurationKey", configurationKey);
  tree.put("retrievedAt", retrievedAt);
  tree.put("download.startConns", downloadStartConns);
  tree.put("upload.startConns", uploadStartConns);
  tree.put("initiation", interactive ? "user" : "background");
  return tree;
}

// Starts from a fresh record, so the two latency fields stay 0.0 and assigning the returned record
// replaces everything an earlier reading left.
StageRecord TestResult::transferRecord(const Reading& reading) {
  StageRecord record;
  record.speed = reading.bandwidth;
  record.duration = reading.elapsed;
  record.startTime = reading.startTimeText();
  record.finishTime = reading.finishTimeText();
  record.bytes = static_cast<int64_t>(reading.bytes);
  record.connectionCount = reading.connectionCount;
  record.snapshot = reading.snapshot;
  record.samples = reading.samples;
  return record;
}

int64_t TestResult::downloadKbps() const { return toKbps(download.speed); }

int64_t TestResult::uploadKbps() const {
  return toKbps(uploadMeasureMethod == 1 ? uploadClient.speed : uploadServer.speed);
}

StageRecord TestResult::primaryUpload() const {
  return uploadMeasureMethod == 1 ? uploadClient : uploadServer;
}

uint16_t packetCountField(int32_t count) {
  if (count < 0) return kNoPacketCount;
  // 65,534 passes unchanged and 70,000 becomes 65,534, where a plain cast would give 4,464. The
  // test is >= because 65,535 itself is reserved.
  if (count >= kNoPacketCount) return kNoPacketCount - 1;
  return static_cast<uint16_t>(count);
}

void recordStageResult(TestResult& result, const Reading& reading) {
  switch (reading.stageType) {
    case StageType::Latency: {
      // Only these fields are set, with µs becoming ms (12,345 gives 12.345). The return skips the
      // packet counters, so a latency stage leaves packetLoss as it was.
      StageRecord& latency = result.latency;
      latency.duration = reading.elapsed;
      latency.startTime = reading.startTimeText();
      latency.finishTime = reading.finishTimeText();
      latency.latencyMs = static_cast<double>(reading.latency) / 1000.0;
      latency.jitterMs = static_cast<double>(reading.jitter) / 1000.0;
      return;
    }
    case StageType::Download:
      result.download = TestResult::transferRecord(reading);
      break;
    case StageType::Upload: {
      // Replaces the method taken from the configuration with the one this reading was measured
      // by, so the getters look at the record filled below.
      result.uploadMeasureMethod = reading.measureMethod;
      StageRecord& measured = reading.measureMethod == Config::kMeasureMethodClient
                                  ? result.uploadClient
                                  : result.uploadServer;
      StageRecord& other = reading.measureMethod == Config::kMeasureMethodClient
                               ? result.uploadServer
                               : result.uploadClient;
      measured = TestResult::transferRecord(reading);
      // Without an alternate the other side keeps its former content, zeros in a fresh result.
      if (reading.alternate) other = TestResult::transferRecord(*reading.alternate);
      break;
    }
    default:
      return;
  }
  // Download and upload both get here, so the later stage overwrites the earlier one's counters,
  // even with "not available" values.
  PingRecord& loss = result.packetLoss;
  loss.sent = packetCountField(reading.packetsSent);
  loss.received = packetCountField(reading.packetsReceived);
  loss.maxIdReceived = packetCountField(reading.packetsMaxId);
  loss.duplicates = packetCountField(reading.packetsDuplicated);
  // Asked of the reading rather than worked out from the 16-bit fields, so their saturation does
  // not affect it.
  loss.lossPercent = reading.packetLossPercent();
}

}  // namespace Quarn::Result
