// Latency under load over TCP: beside a download or upload, on a connection of
// its own, bursts of "PING <suite-clock µs>" commands whose replies a receiver
// thread matches to the probes in order. Each reply becomes a loaded-latency
// measurement for the progress listener and, at the end, the suite statistics.
//
// Nothing here ever fails the transfer it runs beside: every failure is logged
// as a warning and the measurement simply ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "engine/protocol/LineBuffer.h"
#include "engine/stages/MeasurementHost.h"
#include "engine/stages/Stage.h"
#include "engine/stats/LoadedLatency.h"

namespace Quarn {

class StageLoadedLatency : public Stage, public std::enable_shared_from_this<StageLoadedLatency> {
 public:
  class TCPLatencyReceiver;

  // `config` is a copy of the main stage's with the loaded-latency type;
  // `mainStageType` is the type of the stage it runs beside. `pause` sleeps
  // between bursts (the platform timer when empty). Reports go to the suite's listener.
  StageLoadedLatency(const std::shared_ptr<IMeasurementHost>& suite, const Config::Stage& config,
                     StageType mainStageType, std::shared_ptr<ConnectionResolver> resolver,
                     std::shared_ptr<ThroughputCalculator> calculator,
                     PauseFunction pause = nullptr);
  ~StageLoadedLatency() override = default;

  // Runnable: connect, greet, start the receiver, then probe in bursts until
  // the stage ends, the transfer completes or the receiver stops. Stage thread.
  void run() override;

  // BaseStage
  // Both hand the measurements so far to the suite, then end the stage. Runner threads.
  void cancel() override;
  void teardown() override;

  // Stage
  uint32_t getErrorCode() const override { return 0; }
  // Failures of this stage are logged where they happen and reach no listener.
  void onError(const Error& error) override;

  // One reply line from the receiver: matched to the oldest unanswered probe.
  // A line with no probe waiting is dropped. Receiver thread.
  void onReply(const std::string& line);

  // "tcpDownload" beside a download, otherwise "tcpUpload".
  uint32_t measurementType() const;
  std::deque<EngineStats::LoadedLatency::Measurement> getMeasurements();
  // The reply reader has ended (or never started). Only once run has returned.
  bool hasReceiverEnded() const;

 private:
  struct SendTime {
    int64_t before = 0;  // suite-clock µs just before the send
    int64_t after = 0;   // just after it returned; 0 while the send is under way
  };

  // Sends one burst of probes; false when a send failed.
  bool sendBurst(uint64_t count);
  void handOverLocked();

  const std::shared_ptr<IMeasurementHost> host_;
  const std::shared_ptr<ILock> lock_;
  int32_t replyCount_ = 0;                                            // guarded by lock_
  int32_t probeCount_ = 0;                                            // guarded by lock_
  std::map<int32_t, SendTime> sendTimes_;                             // guarded by lock_
  std::deque<EngineStats::LoadedLatency::Measurement> measurements_;  // guarded by lock_
  const std::pair<int64_t, int64_t> start_;       // suite-clock µs, wall-clock µs at construction
  std::shared_ptr<TCPLatencyReceiver> receiver_;  // stage thread
  const StageType mainStageType_;
  const PauseFunction pause_;
};

// Reads the server's replies on the stage's connection and hands each line to
// the stage, until the read fails, the server closes, or the stage is gone.
class StageLoadedLatency::TCPLatencyReceiver : public Runnable {
 public:
  static constexpr size_t kBufferSize = 4096;

  TCPLatencyReceiver(const std::shared_ptr<ISocket>& socket,
                     const std::shared_ptr<StageLoadedLatency>& stage);
  ~TCPLatencyReceiver() override = default;

  // Runnable. Its own thread.
  void run() override;

  // run has returned (or never will: its thread could not start). Any thread.
  bool hasEnded() const { return ended_.load(std::memory_order_acquire); }
  void markEnded() { ended_.store(true, std::memory_order_release); }

 private:
  void readReplies();

  const std::weak_ptr<ISocket> socket_;
  const std::weak_ptr<StageLoadedLatency> stage_;
  std::atomic<bool> ended_{false};
};

}  // namespace Quarn
