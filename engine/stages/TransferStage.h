// What a download and an upload connection share: the statistics-record form
// of the stage base, the code of their connection and greeting failures, the
// size of each read or write, which follows how long each call takes, and the
// gauge of what the connection's kernel carried that it has not counted yet.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/stages/DeliveryGauge.h"
#include "engine/stages/Stage.h"
#include "engine/stages/TransferSize.h"

namespace Quarn {

class TransferStage : public Stage {
 public:
  static constexpr uint32_t kErrorCode = 3;

  // Stage
  uint32_t getErrorCode() const override { return kErrorCode; }

 protected:
  // `stats` receives a record of this connection (may be empty). The start pair
  // is the threaded stage's (suite-clock and wall-clock µs). `size` is the
  // direction's read or write size, in the buffer `config.blockSize` chooses.
  TransferStage(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
                const std::shared_ptr<EngineStats::ThroughputStats>& stats,
                std::shared_ptr<ConnectionResolver> resolver,
                std::shared_ptr<ThroughputCalculator> calculator,
                std::weak_ptr<IProgressListener> listener, int64_t startTime, int64_t startWallTime,
                DeliveryGauge::Direction direction, TransferSize size);

  TransferSize size_;  // stage thread; the bytes of the next read or write
};

}  // namespace Quarn
