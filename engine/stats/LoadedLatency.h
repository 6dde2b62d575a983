// Loaded-latency measurements: the probes a latency receiver times while a
// transfer or a packet-loss run loads the line.
#pragma once

#include <cstdint>
#include <string>

namespace Quarn::EngineStats::LoadedLatency {

// Which receiver took a measurement.
enum MeasurementType : uint32_t {
  kUdpStandalone = 0,
  kUdpParallel = 1,
  kTcpDownload = 2,
  kTcpUpload = 3,
  kUdpIosDownload = 4,
  kUdpIosMidStage = 5,
  kUdpIosUpload = 6,
};

// "udpStandalone", "udpParallel", "tcpDownload", "tcpUpload", "udpIosDownload",
// "udpIosMidStage", "udpIosUpload"; "invalidType:<n>" for any other value.
std::string measurementTypeName(uint32_t type);

// One probe. A plain value.
struct Measurement {
  Measurement() = default;
  Measurement(uint32_t id, uint64_t sendTime, double latency, double sendDelay)
      : id(id), sendTime(sendTime), latency(latency), sendDelay(sendDelay) {}

  uint32_t id = 0;        // TCP: the reply count; UDP: the number the server echoed
  uint64_t sendTime = 0;  // wall-clock milliseconds since the epoch when the probe left
  double latency = 0;     // milliseconds
  double sendDelay = 0;   // milliseconds the send itself took; 0 when not measured
};

}  // namespace Quarn::EngineStats::LoadedLatency
