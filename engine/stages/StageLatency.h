// The idle latency of the test server: greet it, ask for the client's public
// address, then time a series of "PING" commands. Every sample is reported as a
// progress reading and the series as a final one; a series that fails or yields
// no sample ends in the one error "Latency test failed".
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "engine/stages/Stage.h"
#include "engine/stats/StageStats.h"

namespace Quarn {

// The outcome of one series of pings.
struct LatencyAttempt {
  bool ok = false;
  Error error;  // code 30 when ok
};

class StageLatency : public Stage {
 public:
  static constexpr uint32_t kErrorCode = 1;
  // Pings sent when the configuration asks for none.
  static constexpr uint64_t kDefaultPingCount = 5;
  static constexpr size_t kPingReplySize = 4096;
  static constexpr size_t kAddressReplySize = 200;

  // Reports go to `listener` (the threaded stage). Every sample also goes to
  // `latencyStats` (may be empty).
  StageLatency(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
               std::shared_ptr<ConnectionResolver> resolver,
               std::shared_ptr<ThroughputCalculator> calculator,
               std::shared_ptr<EngineStats::LatencyStats> latencyStats,
               std::weak_ptr<IProgressListener> listener);
  ~StageLatency() override = default;

  // Runnable: the series, then the failure report when it gave no result. Stage thread.
  void run() override;

  // Stage
  uint32_t getErrorCode() const override { return kErrorCode; }

  // Reports the reading after a new sample (progress). `viaHttp` marks a sample
  // measured over HTTP; this stage measures over the line protocol only.
  virtual void onPing(bool viaHttp);
  // Reports the reading of the whole series (completion).
  virtual void onFinalPing(bool viaHttp);

  // Connect, greet, "GETIP", then the pings. Stage thread.
  LatencyAttempt runTcp();
  // "GETIP": the external address the server sees, reported with the local
  // interface as network information. Its failures are only logged.
  void queryClientAddress(const std::shared_ptr<ISocket>& socket);
  // Reads and drops, through `buffer`, what waits on `socket` before a ping goes
  // out: it came before the ping, so it cannot be the ping's answer, and taken
  // for one it would make a round trip of no time. A true server sends one line
  // per command, each read whole, so what waits is the tail of an earlier reply
  // or lines nobody asked for. Returns the bytes dropped (0 when the socket
  // cannot tell what waits). Stage thread.
  static int64_t discardWaiting(ISocket& socket, std::vector<uint8_t>& buffer);
  // The reading of the samples so far: the configured statistic, the last sample,
  // the jitter and the share of the pings done.
  Reading computeLatency(bool viaHttp);
  // Mean absolute difference of consecutive samples, µs (integer division).
  int64_t computeJitter() const;

  uint64_t getPingCount() const { return pingCount_; }
  // The samples in µs, in the order the last computation left them.
  const std::deque<int64_t>& getSamples() const { return samples_; }

 private:
  // Round-trip times in µs, in the order measured (sorted in place by a median).
  std::deque<int64_t> samples_;  // stage thread
  int64_t lastSample_ = 0;       // stage thread; the latest sample in µs
  const std::shared_ptr<EngineStats::LatencyStats> latencyStats_;
  const uint64_t pingCount_;
  Error lastError_;               // stage thread; the series' error, copied into each reading
  int64_t runStartTime_ = 0;      // stage thread; suite-clock µs of the run's start
  int64_t runStartWallTime_ = 0;  // stage thread; wall-clock µs of the run's start
};

}  // namespace Quarn
