/*
 * Turns a stage request into the stage object for its type, and supplies the default monitor timer
 * and packet-loss operation. The type in the request's configuration picks the class; resolver,
 * calculator and listener reach every class, while statistics, gauges and the byte counter go only
 * to the types that take them. A type without a class yields an empty pointer, which the caller
 * has to check before it starts anything.
 */
#include "engine/suite/StageFactory.h"

#include "engine/stages/StageDownloadTCP.h"
#include "engine/stages/StageLatency.h"
#include "engine/stages/StageLoadedLatency.h"
#include "engine/stages/StageMetadata.h"
#include "engine/stages/StageUploadTCP.h"

namespace Quarn {
namespace {

// Loaded latency reports through its runner like every other stage object, so
// that nothing of it reaches the suite's listener once its stage has ended.
class CompanionLoadedLatency : public StageLoadedLatency {
 public:
  // The base class is handed no listener; getProgressListener() supplies the one from the request
  // instead.
  CompanionLoadedLatency(const std::shared_ptr<IMeasurementHost>& suite,
                         const StageRequest& request)
      : StageLoadedLatency(suite, request.config, request.mainStageType, request.resolver,
                           request.calculator),
        listener_(request.listener) {}

  // Stage
  std::shared_ptr<IProgressListener> getProgressListener() override { return listener_.lock(); }

 private:
  // Weak, so the companion does not keep its reporter alive: once that is gone, lock() gives an
  // empty pointer.
  const std::weak_ptr<IProgressListener> listener_;
};

}  // namespace

std::unique_ptr<IntervalTimer> IStageFactory::createMonitorTimer(std::shared_ptr<SuiteClock> clock,
                                                                 uint64_t intervalMicros) {
  return std::make_unique<IntervalTimer>(std::move(clock), intervalMicros);
}

std::shared_ptr<PacketLossSuiteOperation> IStageFactory::createPacketLossOperation(
    const std::shared_ptr<IMeasurementHost>& suite, const Config::PacketLoss& config,
    std::shared_ptr<ConnectionResolver> resolver) {
  return std::make_shared<PacketLossSuiteOperation>(suite, config, std::move(resolver));
}

std::shared_ptr<BaseStage> DefaultStageFactory::createStage(
    const std::shared_ptr<IStageHost>& suite, const StageRequest& request) {
  const Config::Stage& config = request.config;
  switch (config.type) {
    case StageType::Latency:
      return std::make_shared<StageLatency>(suite, config, request.resolver, request.calculator,
                                            request.latencyStats, request.listener);
    case StageType::Download: {
      auto download = std::make_shared<StageDownloadTCP>(
          suite, config, request.throughputStats, request.resolver, request.calculator,
          request.listener, request.startTime, request.startWallTime);
      // Set before the object is returned, so the gauges are in place before the caller can start
      // it on a thread.
      download->setDeliveryGauges(request.gauges);
      return download;
    }
    case StageType::Upload: {
      auto upload = std::make_shared<StageUploadTCP>(
          suite, config, request.throughputStats, request.resolver, request.calculator,
          request.listener, request.startTime, request.startWallTime);
      // The connections of one stage share this counter: if three of them write 1000, 2000 and 500
      // bytes, it grows by 3500.
      upload->setSentBytes(request.sentBytes);
      upload->setDeliveryGauges(request.gauges);
      return upload;
    }
    case StageType::Metadata:
      return std::make_shared<StageMetadata>(suite, config, request.resolver, request.calculator,
                                             request.listener);
    case StageType::LoadedLatency: {
      // It draws its bursts and pauses from the suite's generator.
      auto host = std::dynamic_pointer_cast<IMeasurementHost>(suite);
      // A suite that does not also implement IMeasurementHost gets no companion, the same empty
      // result as a type without a class.
      if (!host) return nullptr;
      return std::make_shared<CompanionLoadedLatency>(host, request);
    }
    default:
      // No other type runs in a threaded stage: the packet-loss stages belong
      // to the suite's packet-loss measurement.
      return nullptr;
  }
}

}  // namespace Quarn
