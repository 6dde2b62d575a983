// The packet-loss measurement of one suite. The suite tells it about every
// stage it starts; beside the first download or upload it runs the send phase
// (PacketLossSendStage), beside the next one the report phase
// (PacketLossGetReportStage) on the send phase's control connection. Their
// results reach nobody but the transfer stages' calculators, as packet counts.
#pragma once

#include <memory>

#include "engine/config/Stage.h"
#include "engine/connection/ConnectionResolver.h"
#include "engine/measure/ThroughputCalculator.h"
#include "engine/stages/MeasurementHost.h"
#include "engine/stages/UDPLatencyReceiver.h"
#include "platform/Socket.h"
#include "platform/Threading.h"

namespace Quarn {

class PacketLossSuiteOperation : public std::enable_shared_from_this<PacketLossSuiteOperation> {
 public:
  // Made by the suite (through std::make_shared) when its first stage starts;
  // `resolver` (of the first stage's initial scope) opens the send phase's
  // connections. `pause` is handed to the stages it makes (empty: the platform timer).
  PacketLossSuiteOperation(const std::shared_ptr<IMeasurementHost>& suite,
                           const Config::PacketLoss& config,
                           std::shared_ptr<ConnectionResolver> resolver,
                           PauseFunction pause = nullptr);
  virtual ~PacketLossSuiteOperation() = default;

  // The suite started a stage with this configuration and calculator. Beside a
  // download or upload: the send phase while no control connection has been
  // handed over, else the report phase. Other types are ignored. Called by the
  // suite as it starts each stage.
  void onStageStarted(const Config::Stage& stage,
                      const std::shared_ptr<ThroughputCalculator>& calculator);
  // The send phase's control connection is ready; the report phase starts once
  // its transfer stage is there too. Send-stage thread.
  virtual void onControlSocket(const std::shared_ptr<ISocket>& socket);

  // The UDP latency receiver of the latest send phase; empty unless enableUdp.
  std::shared_ptr<UDPLatencyReceiver> getUdpReceiver();

 private:
  // These run with lock_ held.
  void startSendPhase(const std::shared_ptr<ThroughputCalculator>& calculator);
  void startReportPhase(const std::shared_ptr<ThroughputCalculator>& calculator);
  void startReportStage();

  const std::weak_ptr<IMeasurementHost> suite_;
  const std::shared_ptr<ConnectionResolver> connectionResolver_;
  const std::shared_ptr<ILock> lock_;
  const Config::PacketLoss config_;
  std::shared_ptr<ISocket> controlSocket_;                  // guarded by lock_
  std::shared_ptr<ThroughputCalculator> reportCalculator_;  // guarded by lock_
  std::shared_ptr<ThroughputCalculator> sendCalculator_;    // guarded by lock_
  std::shared_ptr<UDPLatencyReceiver> udpReceiver_;         // guarded by lock_
  const PauseFunction pause_;
};

}  // namespace Quarn
