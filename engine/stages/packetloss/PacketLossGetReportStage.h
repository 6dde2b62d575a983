// The report phase of the packet-loss measurement: on the send phase's control
// connection, asks the server every 500 ms how many datagrams it has counted
// ("PLOSS") and merges the answer into the current transfer stage's packet
// counts, until the server has counted every datagram sent or the transfer ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/measure/ProgressListener.h"
#include "engine/stages/MeasurementHost.h"
#include "engine/stages/Stage.h"
#include "engine/stages/UDPLatencyReceiver.h"

namespace Quarn {

class PacketLossSuiteOperation;

// The packet-loss stages' error code.
constexpr uint32_t kPacketLossErrorCode = 5;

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

class PacketLossGetReportStage : public Stage,
                                 public IProgressListenerBase,
                                 public std::enable_shared_from_this<PacketLossGetReportStage> {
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
  ~PacketLossGetReportStage() override = default;

  // Runnable: polls while the operation lives and until isFinished; then stops
  // the UDP latency receiver and files its measurements as "udpParallel". Its own thread.
  void run() override;

  // Stage
  uint32_t getErrorCode() const override { return kPacketLossErrorCode; }
  // The stage itself: its reports go nowhere but the log.
  std::shared_ptr<IProgressListener> getProgressListener() override;

  // IProgressListener
  // Logged as a warning; the transfer stages and the suite never hear of it.
  void onStageFailed(const std::shared_ptr<Suite>& source, const Error& error) override;

  void setUdpReceiver(const std::shared_ptr<UDPLatencyReceiver>& receiver);
  // The transfer is complete, or the server has counted every datagram sent.
  bool isFinished();
  // One "PLOSS" exchange; a failure is reported and gives received -1.
  PacketLossReport queryPacketLossReport();

 private:
  const std::shared_ptr<IMeasurementHost> host_;
  const std::shared_ptr<ISocket> controlSocket_;
  const std::weak_ptr<PacketLossSuiteOperation> parent_;
  std::weak_ptr<UDPLatencyReceiver> udpReceiver_;  // set before the thread starts
  const PauseFunction pause_;
};

}  // namespace Quarn
