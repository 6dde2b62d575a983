#include "engine/config/Engine.h"

#include <string>
#include <utility>

namespace Quarn::Config {

namespace {

// A zero read from the document where zero would stall the run.
template <typename T>
T nonZeroOr(const std::string& key, T value, T replacement) {
  if (value != 0) return value;
  // A 0 in the document converts, so getOr returns it instead of the default. std::to_string
  // promotes a uint8_t to int, so a thread count is logged as a number, not as a character.
  warnReplaced(key, "0", "must not be 0", std::to_string(replacement));
  return replacement;
}

// Swaps a reversed pair, so both configured numbers stay in use: 9 and 4 become 4 and 9. Equal
// values pass.
template <typename T>
void orderRange(const std::string& minKey, const std::string& maxKey, T& minimum, T& maximum) {
  if (minimum <= maximum) return;
  // Logged before the swap, because the text names the old pair first and the new one second.
  warnReplaced(minKey + "/" + maxKey, std::to_string(minimum) + "/" + std::to_string(maximum),
               "minimum above maximum", std::to_string(maximum) + "/" + std::to_string(minimum));
  std::swap(minimum, maximum);
}

}  // namespace

Engine parseEngine(const ptree* node) {
  Engine engine;
  engine.isUploadFirst = getOr("isUploadFirst", node, kDefaultUploadFirst);
  engine.isSuperSpeedEnabled = getOr("isSuperSpeedEnabled", node, kDefaultSuperSpeedEnabled);
  engine.isIPv6Enabled = getOr("isIPv6Enabled", node, kDefaultIpv6Enabled);
  engine.testDurationSeconds = nonZeroOr(
      "testDurationSeconds", getOr("testDurationSeconds", node, kDefaultTestDurationSeconds),
      kDefaultTestDurationSeconds);
  engine.minTestDurationSeconds =
      getOr("minTestDurationSeconds", node, kDefaultMinTestDurationSeconds);
  engine.threadCount = nonZeroOr(
      "threadCount", getConnectionCountOr("threadCount", node, kDefaultThreadCount, "threadCount"),
      kDefaultThreadCount);
  engine.tcpDownloadBufferBytes = getOr("tcpDownloadBufferBytes", node, kDefaultBufferBytes);
  engine.tcpUploadBufferBytes = getOr("tcpUploadBufferBytes", node, kDefaultBufferBytes);
  // A dotted path below the engine object, not the latency stage's own key.
  const std::string pingKey = "suite.testStage.latency.pingCount";
  // Read wide, so that a count past 32 bits asks for many pings, not for the default.
  const int64_t pings = getOr<int64_t>(pingKey, node, kDefaultEnginePingCount);
  if (pings < 0) {
    warnReplaced(pingKey, std::to_string(pings), "negative",
                 std::to_string(kDefaultEnginePingCount));
    engine.pingCount = kDefaultEnginePingCount;
  } else if (pings > kMaxEnginePingCount) {
    warnReplaced(pingKey, std::to_string(pings),
                 "more than " + std::to_string(kMaxEnginePingCount) + " pings",
                 std::to_string(kMaxEnginePingCount));
    engine.pingCount = kMaxEnginePingCount;
  } else {
    engine.pingCount = static_cast<int32_t>(pings);
  }
  engine.packetSizeBytes =
      nonZeroOr("packetSizeBytes", getOr("packetSizeBytes", node, kDefaultPacketSizeBytes),
                kDefaultPacketSizeBytes);
  if (engine.packetSizeBytes > kMaxTransferBytes) {
    warnReplaced("packetSizeBytes", std::to_string(engine.packetSizeBytes), "more than 2^53 bytes",
                 std::to_string(kDefaultPacketSizeBytes));
    engine.packetSizeBytes = kDefaultPacketSizeBytes;
  }
  engine.downloadMaxBytesPerConnection =
      getOr("downloadMaxBytesPerConnection", node, kDefaultMaxBytesPerConnection);
  engine.uploadMaxBytesPerConnection =
      getOr("uploadMaxBytesPerConnection", node, kDefaultMaxBytesPerConnection);
  return engine;
}

StableStop parseStableStop(const ptree* node) {
  StableStop settings;
  // A period of 0 gives a factor of 2, and the rule would hold at once.
  settings.fastEmaPeriod = nonZeroOr(
      "fastEmaPeriod", getOr("fastEmaPeriod", node, kDefaultFastEmaPeriod), kDefaultFastEmaPeriod);
  settings.slowEmaPeriod = nonZeroOr(
      "slowEmaPeriod", getOr("slowEmaPeriod", node, kDefaultSlowEmaPeriod), kDefaultSlowEmaPeriod);
  settings.stopCount = getOr("stopCount", node, kDefaultStopCount);
  settings.stopDelta = getOr("stopDelta", node, kDefaultStopDelta);
  settings.isEnabled = getOr("isEnabled", node, kDefaultStableStopEnabled);
  settings.isReportEnabled = getOr("isReportEnabled", node, kDefaultStableStopReportEnabled);
  return settings;
}

Scaling parseScaling(const ptree* node) {
  Scaling settings;
  settings.isScalingEnabled = getOr("isScalingEnabled", node, kDefaultScalingEnabled);
  settings.scalingFactor = getOr("scalingFactor", node, kDefaultScalingFactor);
  settings.maxConnections = getOr("maxConnections", node, kDefaultMaxConnections);
  return settings;
}

Dynamic parseDynamic(const ptree* node) {
  Dynamic dynamic;
  // findNode gives null for an absent object or a null parent, and the readers turn null into
  // defaults, so a partial "dynamic" object needs no check of its own.
  dynamic.stableStop = parseStableStop(findNode(node, "stableStop"));
  dynamic.upload = parseScaling(findNode(node, "upload"));
  dynamic.download = parseScaling(findNode(node, "download"));
  return dynamic;
}

LoadedLatency parseLoadedLatency(const ptree* node) {
  LoadedLatency settings;
  settings.enableTcp = getOr("enableTcp", node, kDefaultLoadedLatencyEnabled);
  settings.enableUdp = getOr("enableUdp", node, kDefaultLoadedLatencyEnabled);
  settings.enableAppleUdp = getOr("enableAppleUdp", node, kDefaultLoadedLatencyEnabled);
  // Each bound has its own default, so naming just one can reverse the range: a minimum of 80000
  // with the default maximum of 50000 ends as 50000 to 80000.
  settings.minDelayMicros = getOr("minDelayMicros", node, kDefaultLoadedLatencyDelayMicros);
  settings.maxDelayMicros = getOr("maxDelayMicros", node, kDefaultLoadedLatencyDelayMicros);
  settings.minBurstCount = getOr("minBurstCount", node, kDefaultBurstCount);
  settings.maxBurstCount = getOr("maxBurstCount", node, kDefaultBurstCount);
  // The stages draw uniformly from [min, max]; a reversed range is undefined there.
  orderRange("minDelayMicros", "maxDelayMicros", settings.minDelayMicros, settings.maxDelayMicros);
  orderRange("minBurstCount", "maxBurstCount", settings.minBurstCount, settings.maxBurstCount);
  return settings;
}

}  // namespace Quarn::Config
