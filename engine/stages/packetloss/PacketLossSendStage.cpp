#include "engine/stages/packetloss/PacketLossSendStage.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "engine/stages/packetloss/PacketLossSuiteOperation.h"
#include "platform/Logger.h"

namespace Quarn {

PacketLossSendStage::PacketLossSendStage(const std::shared_ptr<IMeasurementHost>& suite,
                                         const Config::PacketLoss& config,
                                         const std::shared_ptr<PacketLossSuiteOperation>& parent,
                                         std::shared_ptr<ConnectionResolver> resolver,
                                         std::shared_ptr<ThroughputCalculator> calculator,
                                         PauseFunction pause)
    : PacketLossStage(suite, config, parent, std::move(resolver), std::move(calculator),
                      std::move(pause)) {
  ConnectionResult udp =
      connectionResolver_
          ? connectionResolver_->connectUdp(kUdpTimeoutSeconds)
          : ConnectionResult::failure(Error(kErrorMisuse, "No connection resolver"));
  if (udp.ok) {
    udpSocket_ = udp.socket;
    return;
  }
  // The stage's own listener does not exist yet (nor would it be told more
  // than the log line), so the failure is logged here.
  Error(kPacketLossErrorCode, "Cannot create udp socket: ", udp.error).logWarning("Packet loss");
}

bool PacketLossSendStage::isFinished() {
  if (parent_.expired()) return true;
  return !calculator_ || calculator_->isComplete();
}

void PacketLossSendStage::initialiseCount(int32_t id) {
  std::vector<uint8_t> buffer(kBufferSize, 0);
  std::shared_ptr<ISocket> socket = getSocket();
  if (!socket) return;
  // The outcome of these exchanges is not examined: a server that did not take
  // them reports its own count (or none) to "PLOSS".
  sendCommand("INITPLOSS\n", socket);
  IoResult read = readReplyLine(*socket, buffer.data(), buffer.size());
  if (!isErrorReply(buffer.data(), read.ok ? read.bytes : -1, false)) return;
  char command[64];
  std::snprintf(command, sizeof command, "ME %" PRId32 " %" PRId32 "\n", id, id);
  sendCommand(command, socket);
  readReplyLine(*socket, buffer.data(), buffer.size());
}

bool PacketLossSendStage::sendDatagram(int32_t id, uint64_t sequence, bool withTime) {
  const std::string& testId = host_ ? host_->getSuiteConfig().getTestUuid() : std::string();
  char datagram[kBufferSize];
  int length = withTime
                   ? std::snprintf(datagram, sizeof datagram,
                                   "LOSS %" PRId32 " %" PRIu64 " %s %" PRId64 "\n", id, sequence,
                                   testId.c_str(), now())
                   : std::snprintf(datagram, sizeof datagram, "LOSS %" PRId32 " %" PRIu64 " %s\n",
                                   id, sequence, testId.c_str());
  if (length <= 0) return false;
  // A test identifier too long for the buffer is cut, as the buffer holds 1023 characters.
  const size_t size = std::min(static_cast<size_t>(length), sizeof datagram - 1);
  IoResult written = udpSocket_->write(datagram, size, OnEagain::Fail, TransferFlagsUse::Off);
  return written.ok && written.bytes == static_cast<int64_t>(size);
}

void PacketLossSendStage::run() {
  // Without a UDP socket there is nothing to measure: no control connection either.
  if (!udpSocket_ || connect().isError()) return;
  if (hello().isError()) return;

  // The server only needs an identifier that other clients are unlikely to
  // share: a non-negative int from a generator seeded with the suite clock.
  std::mt19937 generator(static_cast<uint32_t>(now()));
  const int32_t id =
      std::uniform_int_distribution<int32_t>(0, std::numeric_limits<int32_t>::max())(generator);
  initialiseCount(id);

  std::shared_ptr<PacketLossSuiteOperation> parent = parent_.lock();
  if (!parent) {
    writeLog(LogWarning, __LINE__, "No parent operation");
    return;
  }
  parent->onControlSocket(getSocket());
  parent.reset();

  const Config::LoadedLatency settings =
      host_ ? host_->getSuiteConfig().getLoadedLatency() : Config::LoadedLatency();
  const bool withTime = settings.enableUdp;
  uint64_t count = kUnlimitedCount;
  uint64_t minBurst = 1, maxBurst = 1;
  uint64_t minPause = config_.packetLossDelayMicroseconds;
  uint64_t maxPause = config_.packetLossDelayMicroseconds;
  if (withTime) {
    minBurst = settings.minBurstCount;
    maxBurst = settings.maxBurstCount;
    minPause = settings.minDelayMicros;
    maxPause = settings.maxDelayMicros;
  } else if (config_.pingCount != 0) {
    count = config_.pingCount;
  }
  // The sent count travels as a signed 32-bit number.
  count = std::min<uint64_t>(count, std::numeric_limits<int32_t>::max());

  uint64_t sent = 0;
  while (sent < count && !isFinished()) {
    uint64_t burst = host_ ? host_->randomBetween(minBurst, maxBurst) : minBurst;
    while (burst > 0 && sent < count && !isFinished()) {
      --burst;
      // A datagram that did not go whole is not counted: the next one takes its number.
      if (sendDatagram(id, sent, withTime)) ++sent;
      calculator_->updatePacketCounts(static_cast<int32_t>(sent), -1, -1, -1);
    }
    pause_(host_ ? host_->randomBetween(minPause, maxPause) : minPause);
  }
}

}  // namespace Quarn
