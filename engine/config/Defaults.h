// The defaults of every configuration reader: one set of named constants for the
// engine, dynamic, stage, server and server-selection records.
#pragma once

#include <cstdint>

namespace Quarn::Config {

// Engine ("suite.global.engine").
constexpr bool kDefaultUploadFirst = false;
constexpr bool kDefaultSuperSpeedEnabled = true;
constexpr bool kDefaultIpv6Enabled = true;
constexpr uint16_t kDefaultTestDurationSeconds = 15;
constexpr uint16_t kDefaultMinTestDurationSeconds = 5;
constexpr uint8_t kDefaultThreadCount = 1;
constexpr int32_t kDefaultBufferBytes = -1;  // keep the system's socket buffer size
constexpr int32_t kDefaultEnginePingCount = 5;
// The most pings of the HTTP fallback's latency phase: as many as server selection
// takes of one server at most (an 8-bit count); the phase ends within its own
// bound whatever the count.
constexpr int32_t kMaxEnginePingCount = 255;
constexpr uint64_t kDefaultPacketSizeBytes = 32000000;
constexpr uint64_t kDefaultMaxBytesPerConnection = 0;  // no limit
// The largest byte count a transfer command may name: beyond 2^53 a count no longer
// survives a JSON number, and the transfers compare their counts signed.
constexpr uint64_t kMaxTransferBytes = uint64_t{1} << 53;

// Stable stop ("suite.global.dynamic.stableStop").
constexpr uint16_t kDefaultFastEmaPeriod = 12;
constexpr uint16_t kDefaultSlowEmaPeriod = 26;
constexpr uint16_t kDefaultStopCount = 9;
constexpr uint16_t kDefaultStopDelta = 420;
constexpr bool kDefaultStableStopEnabled = false;
constexpr bool kDefaultStableStopReportEnabled = false;

// Connection scaling ("suite.global.dynamic.upload" and ".download").
constexpr bool kDefaultScalingEnabled = false;
constexpr uint64_t kDefaultScalingFactor = 100000;
constexpr uint8_t kDefaultMaxConnections = 22;

// Loaded latency ("suite.global.loadedLatency").
constexpr bool kDefaultLoadedLatencyEnabled = false;
constexpr uint64_t kDefaultLoadedLatencyDelayMicros = 50000;
constexpr uint32_t kDefaultBurstCount = 1;

// Stages ("suite.testStage.*").
constexpr uint8_t kDefaultNetworkTimeoutSeconds = 3;
constexpr uint64_t kDefaultLatencyPingCount = 5;
constexpr const char* kDefaultLatencyMethod = "Min";
constexpr uint8_t kDefaultWindowCount = 20;
constexpr uint64_t kDefaultPacketLossDelayMicros = 50000;
constexpr uint64_t kDefaultPacketLossPingCount = 500;
constexpr uint64_t kDefaultBlockSize = 0;  // the stage's own size
constexpr uint32_t kMeasureMethodServer = 0;
constexpr uint32_t kMeasureMethodClient = 1;
constexpr int kDefaultRoundRobinServers = 10;
constexpr int kDefaultRoundRobinSkip = 0;

// Servers ("servers").
constexpr uint8_t kDefaultConnectAttempts = 3;
constexpr uint16_t kDefaultServerPort = 8080;
constexpr uint32_t kDefaultAddressMode = 1;  // try successive addresses
constexpr int32_t kDefaultServerId = -1;

// Server selection ("suite.testStage.serverSelection").
constexpr uint8_t kDefaultSelectionServerCount = 10;
constexpr uint8_t kDefaultSelectionPingCount = 3;
constexpr uint8_t kDefaultSelectionMaxConcurrency = 10;

// Progress reports per second.
constexpr uint8_t kDefaultProgressUpdateRate = 60;

}  // namespace Quarn::Config
