// The report phase of the packet-loss measurement: on the send phase's control
// connection, asks the server every 500 ms how many datagrams it has counted
// ("PLOSS") and merges the answer into the current transfer stage's packet
// counts, until the server has counted every datagram sent or the transfer ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/stages/UDPLatencyReceiver.h"
#include "engine/stages/packetloss/PacketLossStage.h"

namespace Quarn {

// One answer to "PLOSS"; received is -1 when the query failed, and dupes and
// maxId are -1 when the server sent the received count alone.
struct PacketLossReport {
  int32_t received = -1;
  int32_t dupes = -1;
  int32_t maxId = -1;
};

// "PLOSS <received>" or "PLOSS <received> <dupes> <maxId>" (single blanks,
// trailing white space ignored). Values are signed 32-bit decimal numbers. On
// failure returns false and sets `error` to the message of the failure.
bool parsePacketLossReply(const std::string& reply, PacketLossReport& report, std::string& error);

class PacketLossGetReportStage : public PacketLossStage {
 public:
  static constexpr size_t kReplySize = 1024;
  static constexpr uint64_t kPollMicros = 500000;

  // `controlSocket` is the send phase's connection; `calculator` the transfer
  // stage's whose packet counts the answers go into. Commands travel in plain text.
  PacketLossGetReportStage(const std::shared_ptr<IMeasurementHost>& suite,
                           const Config::PacketLoss& config,
                           const std::shared_ptr<PacketLossSuiteOperation>& parent,
                           std::shared_ptr<ConnectionResolver> resolver,
                           std::shared_ptr<ISocket> controlSocket,
                           std::shared_ptr<ThroughputCalculator> calculator,
                           PauseFunction pause = nullptr);

  // Runnable: polls while the operation lives and until isFinished; then stops
  // the UDP latency receiver and files its measurements as "udpParallel". Its own thread.
  void run() override;

  void setUdpReceiver(const std::shared_ptr<UDPLatencyReceiver>& receiver);
  // The transfer is complete, or the server has counted every datagram sent.
  bool isFinished();
  // One "PLOSS" exchange; a failure is reported and gives received -1.
  PacketLossReport queryPacketLossReport();

 private:
  const std::shared_ptr<ISocket> controlSocket_;
  std::weak_ptr<UDPLatencyReceiver> udpReceiver_;  // set before the thread starts
};

}  // namespace Quarn
