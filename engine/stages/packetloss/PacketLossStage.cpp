#include "engine/stages/packetloss/PacketLossStage.h"

#include <utility>

namespace Quarn {

PacketLossStage::PacketLossStage(const std::shared_ptr<IMeasurementHost>& suite,
                                 const Config::PacketLoss& config,
                                 const std::shared_ptr<PacketLossSuiteOperation>& parent,
                                 std::shared_ptr<ConnectionResolver> resolver,
                                 std::shared_ptr<ThroughputCalculator> calculator,
                                 PauseFunction pause)
    : Stage(suite, config, std::move(resolver), std::move(calculator), 0, 0, true),
      host_(suite),
      parent_(parent),
      pause_(pause ? std::move(pause) : systemPause(suite ? suite->getSuiteClock() : nullptr)) {}

std::shared_ptr<IProgressListener> PacketLossStage::getProgressListener() {
  return weak_from_this().lock();
}

void PacketLossStage::onStageFailed(const std::shared_ptr<Suite>&, const Error& error) {
  error.logWarning("Packet loss");
}

}  // namespace Quarn
