#include "engine/stages/TransferStage.h"

#include <utility>

namespace Quarn {

TransferStage::TransferStage(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
                             const std::shared_ptr<EngineStats::ThroughputStats>& stats,
                             std::shared_ptr<ConnectionResolver> resolver,
                             std::shared_ptr<ThroughputCalculator> calculator,
                             std::weak_ptr<IProgressListener> listener, int64_t startTime,
                             int64_t startWallTime, DeliveryGauge::Direction direction,
                             TransferSize size)
    : Stage(std::move(suite), config, stats, std::move(resolver), std::move(calculator),
            std::move(listener), startTime, startWallTime, false),
      size_(size) {
  gauge_ = std::make_shared<DeliveryGauge>(direction);
}

}  // namespace Quarn
