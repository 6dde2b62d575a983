// How a suite and its threaded stages make what they run: the stage object of
// each connection and companion, the timer a monitor sleeps on, and the
// packet-loss measurement beside the transfers. The suite hands one factory to
// every threaded stage it makes; tests hand in scripted stages and a timer that
// advances a fake clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/config/Stage.h"
#include "engine/connection/ConnectionResolver.h"
#include "engine/measure/ProgressListener.h"
#include "engine/measure/SuiteClock.h"
#include "engine/measure/ThroughputCalculator.h"
#include "engine/stages/BaseStage.h"
#include "engine/stages/DeliveryGauge.h"
#include "engine/stages/MeasurementHost.h"
#include "engine/stages/StageHost.h"
#include "engine/stages/packetloss/PacketLossSuiteOperation.h"
#include "engine/stats/StageStats.h"
#include "platform/IntervalTimer.h"

namespace Quarn {

// Everything one stage object is made from.
struct StageRequest {
  explicit StageRequest(const Config::Stage& config) : config(config) {}

  Config::Stage config;  // its type picks the stage class
  std::shared_ptr<ThroughputCalculator> calculator;
  ConnectionScope scope = ConnectionScope::Initial;
  std::shared_ptr<ConnectionResolver> resolver;  // of the scope
  // The threaded stage's own type: the stage a companion runs beside.
  StageType mainStageType = StageType::None;
  // The threaded stage's statistics: latency statistics for a latency stage,
  // throughput statistics for a download or upload stage, else empty.
  std::shared_ptr<EngineStats::LatencyStats> latencyStats;
  std::shared_ptr<EngineStats::ThroughputStats> throughputStats;
  int64_t startTime = 0;      // suite-clock µs of the threaded stage's start
  int64_t startWallTime = 0;  // wall-clock µs of the same instant
  // Where the stage object reports. It belongs to the threaded stage, which
  // ignores what arrives once the stage has ended; once it is gone the stage
  // object reports to nobody.
  std::weak_ptr<IProgressListener> listener;
  // Where an upload connection adds every byte it writes; may be empty.
  std::shared_ptr<std::atomic<uint64_t>> sentBytes;
  // Where a download or upload connection enrols the gauge of what its kernel
  // carried beyond what it counted; may be empty.
  std::shared_ptr<DeliveryGauges> gauges;
};

class IStageFactory {
 public:
  virtual ~IStageFactory() = default;

  // The stage object for one connection or companion; empty for a type without
  // a stage class. Called with the threaded stage's lock held, on whichever
  // thread adds the connection; it must not start anything.
  virtual std::shared_ptr<BaseStage> createStage(const std::shared_ptr<IStageHost>& suite,
                                                 const StageRequest& request) = 0;
  // The timer the monitor loop sleeps on between its ticks; called once per
  // threaded stage, on the monitor thread.
  virtual std::unique_ptr<IntervalTimer> createMonitorTimer(std::shared_ptr<SuiteClock> clock,
                                                            uint64_t intervalMicros);
  // The packet-loss measurement of a suite, made as its first stage starts;
  // empty for none. Called with the suite lock held; it must not start anything.
  virtual std::shared_ptr<PacketLossSuiteOperation> createPacketLossOperation(
      const std::shared_ptr<IMeasurementHost>& suite, const Config::PacketLoss& config,
      std::shared_ptr<ConnectionResolver> resolver);
};

// The stage classes of the engine, by stage type.
class DefaultStageFactory : public IStageFactory {
 public:
  // IStageFactory
  std::shared_ptr<BaseStage> createStage(const std::shared_ptr<IStageHost>& suite,
                                         const StageRequest& request) override;
};

}  // namespace Quarn
