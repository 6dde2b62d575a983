// One measurement of a stage: a progress report while it runs, or its final result.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/config/Server.h"
#include "engine/config/Stage.h"
#include "platform/Error.h"

namespace Quarn {

// One sample of a throughput calculator.
struct ThroughputSample {
  int64_t elapsed = 0;  // µs since the stage start
  uint64_t time = 0;    // µs on the suite clock when taken
  uint64_t bytes = 0;   // total bytes then
  int64_t rate = 0;     // bytes per second since the previous sample
};

// Values frozen when the stable-stop rule first held.
struct ReadingSnapshot {
  bool set = false;
  int64_t elapsed = 0;
  int64_t bytes = 0;
  int64_t bandwidth = 0;
  int64_t windowBandwidth = 0;
  int64_t trimmedBandwidth = 0;
  int64_t averageBandwidth = 0;
};

// "client" for 1, "server" for every other value.
std::string measureMethodName(uint32_t measureMethod);

// A plain value; listeners may copy it.
class Reading {
 public:
  // No value anywhere: packet counters -1, client measure method, no error.
  Reading() = default;
  // A latency stage's reading (stage type latency).
  Reading(int64_t latency, int64_t currentLatency, uint64_t startTime, uint64_t startWallTime,
          int64_t elapsed, int64_t jitter, uint32_t latencyTransport, const Error& error,
          double progress);

  // progress is exactly 1.0, or the stable-stop snapshot was taken.
  bool isFinal() const;
  // Freezes elapsed, bytes and the four speed estimates into the snapshot.
  void takeSnapshot();
  // Lost packets in percent, 0 to 100; -1 when nothing was sent or received. While the
  // stage runs, the packets the server could have seen so far (packetsMaxId + 1) count.
  double packetLossPercent() const;
  // Stores a shared copy of `other`, replacing an earlier one.
  void setAlternate(const Reading& other);
  // "%Y-%m-%dT%H:%M:%SZ" of startWallTime, and of startWallTime + elapsed.
  std::string startTimeText() const;
  std::string finishTimeText() const;
  std::string measureMethodText() const { return measureMethodName(measureMethod); }

  int64_t bandwidth = 0;  // bytes per second; 0 in latency readings
  double progress = 0.0;  // 0.0 to 1.0; exactly 1.0 marks a finished stage
  uint64_t bytes = 0;
  int64_t latency = 0;            // µs, the latency statistic by the configured method
  int64_t currentLatency = 0;     // µs, the most recent ping
  uint32_t latencyTransport = 0;  // 0 the TCP line protocol, 1 HTTP
  Error error;                    // code 30 when clean
  uint64_t startTime = 0;         // µs on the suite clock
  uint64_t startWallTime = 0;     // µs since the epoch
  int64_t elapsed = 0;            // µs since startTime
  int64_t trimmedBandwidth = 0;
  int64_t windowBandwidth = 0;
  int64_t averageBandwidth = 0;
  std::deque<ThroughputSample> samples;  // only in a final reading
  uint64_t sampleCount = 0;
  int32_t packetsSent = -1;  // -1: no value
  int32_t packetsReceived = -1;
  int32_t packetsDuplicated = -1;
  int32_t packetsMaxId = -1;  // highest sequence number the server saw
  StageType stageType = StageType::None;
  int64_t jitter = 0;  // µs
  uint8_t connectionCount = 0;
  ReadingSnapshot snapshot;
  uint16_t reconnectCount = 0;
  // The same stage measured on the other side; never changed once attached.
  std::shared_ptr<const Reading> alternate;
  uint32_t measureMethod = Config::kMeasureMethodClient;  // 1 client, otherwise server
  std::optional<std::vector<Config::Server>> servers;     // the servers the connections used
};

}  // namespace Quarn
