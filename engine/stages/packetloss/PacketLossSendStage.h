// The send phase of the packet-loss measurement: opens the control connection
// ("INITPLOSS", and "ME <id> <id>" when the server asks for an identifier),
// hands it to the suite's packet-loss operation for the report phase, and sends
// numbered "LOSS" datagrams over UDP beside the current transfer stage, whose
// calculator counts them as packets sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/stages/packetloss/PacketLossStage.h"

namespace Quarn {

class PacketLossSendStage : public PacketLossStage {
 public:
  static constexpr size_t kBufferSize = 1024;
  // The count when no ping count limits the datagrams.
  static constexpr uint64_t kUnlimitedCount = 1000000;
  static constexpr uint8_t kUdpTimeoutSeconds = 1;

  // Opens the UDP socket through `resolver` at once; a failure is logged and
  // leaves the stage without one (its run then does nothing). Commands travel
  // in plain text.
  PacketLossSendStage(const std::shared_ptr<IMeasurementHost>& suite,
                      const Config::PacketLoss& config,
                      const std::shared_ptr<PacketLossSuiteOperation>& parent,
                      std::shared_ptr<ConnectionResolver> resolver,
                      std::shared_ptr<ThroughputCalculator> calculator,
                      PauseFunction pause = nullptr);

  // Runnable: connect, greet, set up the server's count, hand the connection
  // over, then send datagrams in bursts until the count is reached or
  // isFinished. The control connection stays open. Its own thread.
  void run() override;

  std::shared_ptr<ISocket> getUdpSocket() const { return udpSocket_; }
  // The operation is gone, or the transfer stage's calculator is complete.
  bool isFinished();

 private:
  // "INITPLOSS", then "ME <id> <id>" when the server answers "ERROR".
  void initialiseCount(int32_t id);
  // Sends one datagram; true when every byte went.
  bool sendDatagram(int32_t id, uint64_t sequence, bool withTime);

  std::shared_ptr<ISocket> udpSocket_;  // set by the constructor; empty when it failed
};

}  // namespace Quarn
