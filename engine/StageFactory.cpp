#include "engine/StageFactory.h"

namespace Quarn {

std::unique_ptr<IntervalTimer> IStageFactory::createMonitorTimer(std::shared_ptr<SuiteClock> clock,
                                                                 uint64_t intervalMicros) {
  return std::make_unique<IntervalTimer>(std::move(clock), intervalMicros);
}

bool DefaultStageFactory::hasStageClass(StageType type) {
  // Each stage class that plugs in below is named here too.
  (void)type;
  return false;
}

std::shared_ptr<BaseStage> DefaultStageFactory::createStage(
    const std::shared_ptr<IStageHost>& suite, const StageRequest& request) {
  (void)suite;
  switch (request.config.type) {
    // The concrete stage classes plug in here, each made with (suite,
    // request.config, request.resolver, request.calculator) and reporting to
    // request.listener:
    //   Latency       StageLatency (request.latencyStats)
    //   Download      StageDownloadTCP (request.throughputStats, start pair)
    //   Upload        StageUploadTCP (request.throughputStats, start pair)
    //   Metadata      StageMetadata, the server's report beside an upload
    //   LoadedLatency StageLoadedLatency (request.mainStageType)
    // Until a class exists its type has no stage object: a threaded stage that
    // can open no connection fails instead of waiting.
    case StageType::Latency:
    case StageType::Download:
    case StageType::Upload:
    case StageType::Metadata:
    case StageType::LoadedLatency:
    default:
      return nullptr;
  }
}

}  // namespace Quarn
