// What the two phases of the packet-loss measurement share: a stage in plain
// text that is its own listener (its reports go nowhere but the log), the
// suite's measurement view, the operation that runs it, and the pause seam.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/measure/ProgressListener.h"
#include "engine/stages/MeasurementHost.h"
#include "engine/stages/Stage.h"

namespace Quarn {

class PacketLossSuiteOperation;

// The packet-loss stages' error code.
constexpr uint32_t kPacketLossErrorCode = 5;

class PacketLossStage : public Stage,
                        public IProgressListenerBase,
                        public std::enable_shared_from_this<PacketLossStage> {
 public:
  ~PacketLossStage() override = default;

  // Stage
  uint32_t getErrorCode() const override { return kPacketLossErrorCode; }
  // The stage itself: its reports go nowhere but the log.
  std::shared_ptr<IProgressListener> getProgressListener() override;

  // IProgressListener
  // Logged as a warning; the transfer stages and the suite never hear of it.
  void onStageFailed(const std::shared_ptr<Suite>& source, const Error& error) override;

 protected:
  // Commands travel in plain text; the stage has no start times. The operation
  // is kept weak. Without `pause` the stage sleeps through the suite clock.
  PacketLossStage(const std::shared_ptr<IMeasurementHost>& suite, const Config::PacketLoss& config,
                  const std::shared_ptr<PacketLossSuiteOperation>& parent,
                  std::shared_ptr<ConnectionResolver> resolver,
                  std::shared_ptr<ThroughputCalculator> calculator, PauseFunction pause);

  const std::shared_ptr<IMeasurementHost> host_;
  const std::weak_ptr<PacketLossSuiteOperation> parent_;
  const PauseFunction pause_;
};

}  // namespace Quarn
