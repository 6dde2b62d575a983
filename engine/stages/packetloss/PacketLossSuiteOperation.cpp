/*
 * Runs the packet-loss phases on their own threads beside the suite's transfer stages, with one
 * lock around the shared fields. A transfer stage that finds no control socket starts a send
 * stage, which later hands its socket over from its own thread; a transfer stage that finds one
 * starts the report stage. That takes the socket away again, so a further transfer begins with a
 * new send phase. The suite is held weakly, and no phase starts once it is gone.
 */
#include "engine/stages/packetloss/PacketLossSuiteOperation.h"

#include "engine/stages/packetloss/PacketLossGetReportStage.h"
#include "engine/stages/packetloss/PacketLossSendStage.h"
#include "platform/Logger.h"

namespace Quarn {
namespace {

std::shared_ptr<ILock> makeLock(const std::shared_ptr<IMeasurementHost>& suite) {
  std::shared_ptr<IThreadFactory> threads = suite ? suite->getThreadFactory() : nullptr;
  return threads ? threads->createLock() : nullptr;
}

// A failed start is only logged: the phases below ignore the result, so the transfer stage goes on
// without the task.
bool start(IMeasurementHost& suite, const std::shared_ptr<Runnable>& task, const char* what) {
  std::shared_ptr<IThreadFactory> threads = suite.getThreadFactory();
  std::shared_ptr<IThread> thread = threads ? startThread(*threads, task) : nullptr;
  if (thread && thread->started()) return true;
  writeLog(LogWarning, __LINE__, "Packet loss: cannot start the %s", what);
  return false;
}

}  // namespace

PacketLossSuiteOperation::PacketLossSuiteOperation(const std::shared_ptr<IMeasurementHost>& suite,
                                                   const Config::PacketLoss& config,
                                                   std::shared_ptr<ConnectionResolver> resolver,
                                                   PauseFunction pause)
    : suite_(suite),
      connectionResolver_(std::move(resolver)),
      lock_(makeLock(suite)),
      config_(config),
      pause_(std::move(pause)) {}

void PacketLossSuiteOperation::onStageStarted(
    const Config::Stage& stage, const std::shared_ptr<ThroughputCalculator>& calculator) {
  if (stage.type != StageType::Download && stage.type != StageType::Upload) return;
  // Held while the phase starts, so a control socket handed over early by the new send thread
  // waits until udpReceiver_ is in place.
  ScopedLock guard(lock_);
  if (!controlSocket_) {
    startSendPhase(calculator);
  } else {
    startReportPhase(calculator);
  }
}

void PacketLossSuiteOperation::onControlSocket(const std::shared_ptr<ISocket>& socket) {
  ScopedLock guard(lock_);
  controlSocket_ = socket;
  startReportStage();
}

std::shared_ptr<UDPLatencyReceiver> PacketLossSuiteOperation::getUdpReceiver() {
  ScopedLock guard(lock_);
  return udpReceiver_;
}

void PacketLossSuiteOperation::startSendPhase(
    const std::shared_ptr<ThroughputCalculator>& calculator) {
  std::shared_ptr<IMeasurementHost> suite = suite_.lock();
  if (!suite) return;
  sendCalculator_ = calculator;
  auto stage = std::make_shared<PacketLossSendStage>(suite, config_, shared_from_this(),
                                                     connectionResolver_, calculator, pause_);
  start(*suite, stage, "send phase");
  // Without a UDP socket there is nothing to receive on.
  if (suite->getSuiteConfig().getLoadedLatency().enableUdp && stage->getUdpSocket()) {
    udpReceiver_ =
        std::make_shared<UDPLatencyReceiver>(suite, stage->getUdpSocket(), calculator, nullptr);
    start(*suite, udpReceiver_, "UDP latency receiver");
  }
}

void PacketLossSuiteOperation::startReportPhase(
    const std::shared_ptr<ThroughputCalculator>& calculator) {
  if (suite_.expired()) return;
  reportCalculator_ = calculator;
  // Read before the send calculator is dropped, so that the sent count shows in the calculator of
  // the report phase's transfer; -1 without a send calculator.
  const int32_t sent = sendCalculator_ ? sendCalculator_->getReading().packetsSent : -1;
  if (reportCalculator_) reportCalculator_->updatePacketCounts(sent, -1, -1, -1);
  sendCalculator_.reset();
  startReportStage();
}

void PacketLossSuiteOperation::startReportStage() {
  if (!controlSocket_ || !reportCalculator_) return;
  // Both are moved out together, so one socket and one calculator serve a single report stage.
  std::shared_ptr<ISocket> control = std::move(controlSocket_);
  std::shared_ptr<ThroughputCalculator> calculator = std::move(reportCalculator_);
  controlSocket_.reset();
  reportCalculator_.reset();
  std::shared_ptr<IMeasurementHost> suite = suite_.lock();
  if (!suite) return;
  auto stage = std::make_shared<PacketLossGetReportStage>(
      suite, config_, shared_from_this(), connectionResolver_, control, calculator, pause_);
  // Set before the thread starts, so the running stage already has it.
  stage->setUdpReceiver(udpReceiver_);
  start(*suite, stage, "report phase");
}

}  // namespace Quarn
