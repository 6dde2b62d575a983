// The global engine settings of the configuration document ("suite.global"):
// the engine record, the stable-stop and scaling settings and the loaded-latency settings.
#pragma once

#include <cstdint>

#include "engine/config/ConfigReader.h"
#include "engine/config/Defaults.h"

namespace Quarn::Config {

// "suite.global.engine".
struct Engine {
  bool isUploadFirst = kDefaultUploadFirst;
  bool isSuperSpeedEnabled = kDefaultSuperSpeedEnabled;
  bool isIPv6Enabled = kDefaultIpv6Enabled;
  uint16_t testDurationSeconds = kDefaultTestDurationSeconds;
  uint16_t minTestDurationSeconds = kDefaultMinTestDurationSeconds;
  uint8_t threadCount = kDefaultThreadCount;
  int32_t tcpDownloadBufferBytes = kDefaultBufferBytes;
  int32_t tcpUploadBufferBytes = kDefaultBufferBytes;
  int32_t pingCount = kDefaultEnginePingCount;  // latency samples of the HTTP fallback test
  uint64_t packetSizeBytes = kDefaultPacketSizeBytes;
  uint64_t downloadMaxBytesPerConnection = kDefaultMaxBytesPerConnection;
  uint64_t uploadMaxBytesPerConnection = kDefaultMaxBytesPerConnection;
};

// "suite.global.dynamic.stableStop"; one record for both directions.
struct StableStop {
  uint16_t fastEmaPeriod = kDefaultFastEmaPeriod;
  uint16_t slowEmaPeriod = kDefaultSlowEmaPeriod;
  uint16_t stopCount = kDefaultStopCount;
  uint16_t stopDelta = kDefaultStopDelta;
  bool isEnabled = kDefaultStableStopEnabled;              // may end a stage early
  bool isReportEnabled = kDefaultStableStopReportEnabled;  // only freezes the snapshot
};

// "suite.global.dynamic.upload" and "suite.global.dynamic.download".
struct Scaling {
  bool isScalingEnabled = kDefaultScalingEnabled;
  uint64_t scalingFactor = kDefaultScalingFactor;  // bytes one connection moves per round trip
  uint8_t maxConnections = kDefaultMaxConnections;
};

// "suite.global.dynamic".
struct Dynamic {
  StableStop stableStop;
  Scaling upload;
  Scaling download;
};

// "suite.global.loadedLatency". After reading, min <= max for both ranges.
struct LoadedLatency {
  bool enableTcp = kDefaultLoadedLatencyEnabled;
  bool enableUdp = kDefaultLoadedLatencyEnabled;
  bool enableAppleUdp = kDefaultLoadedLatencyEnabled;
  uint64_t minDelayMicros = kDefaultLoadedLatencyDelayMicros;
  uint64_t maxDelayMicros = kDefaultLoadedLatencyDelayMicros;
  uint32_t minBurstCount = kDefaultBurstCount;
  uint32_t maxBurstCount = kDefaultBurstCount;
};

// Readers: a null node gives every field its default. Values that would stall or
// break a run are replaced with a warning: a thread count of 0 by 1, a test duration
// of 0 by the default, a packet size of 0 by the default, a minimum above its maximum
// by the swapped pair.
Engine parseEngine(const ptree* node);
StableStop parseStableStop(const ptree* node);
Scaling parseScaling(const ptree* node);
// Reads "stableStop", "upload" and "download" below the dynamic object.
Dynamic parseDynamic(const ptree* node);
LoadedLatency parseLoadedLatency(const ptree* node);

}  // namespace Quarn::Config
