#include "engine/stages/packetloss/PacketLossGetReportStage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/stages/packetloss/PacketLossSuiteOperation.h"
#include "platform/Logger.h"

namespace Quarn {
namespace {

// Counts of a long run pass 32767, so the values are taken at the width the
// calculator keeps them in.
bool parseCount(const std::string& text, int32_t& value) {
  if (text.empty()) return false;
  size_t digits = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (digits == text.size()) return false;
  // Every character is checked because strtoll would skip leading white space and stop quietly at
  // a letter, taking "12x" as 12.
  for (size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  errno = 0;
  long long parsed = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || parsed < std::numeric_limits<int32_t>::min() ||
      parsed > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  value = static_cast<int32_t>(parsed);
  return true;
}

}  // namespace

bool parsePacketLossReply(const std::string& reply, PacketLossReport& report, std::string& error) {
  if (reply.compare(0, 6, "PLOSS ") != 0) {
    error = "Unexpected PLOSS response.";
    return false;
  }
  // The trimming below also removes trailing NUL bytes, since strchr finds the terminator of its
  // own list. A bare "PLOSS " shrinks to one piece and is refused for its missing values.
  std::string text = reply;
  while (!text.empty() && std::strchr(" \t\r\n\v\f", text.back())) text.pop_back();
  std::vector<std::string> pieces;
  // Each single blank separates two pieces, so "PLOSS 10 2 9" gives four, while a doubled blank
  // adds an empty piece: "PLOSS  10" gives three and is refused.
  for (size_t start = 0;;) {
    size_t blank = text.find(' ', start);
    // At the last piece blank is npos, and the huge length that results makes substr run to the
    // end of the text.
    pieces.push_back(text.substr(start, blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  if (pieces.size() != 2 && pieces.size() != 4) {
    error = "Invalid PLOSS response, missing or extra values.";
    return false;
  }
  PacketLossReport parsed;
  bool valid = parseCount(pieces[1], parsed.received);
  if (valid && pieces.size() == 4) {
    valid = parseCount(pieces[2], parsed.dupes) && parseCount(pieces[3], parsed.maxId);
  }
  if (!valid) {
    error = "Invalid PLOSS response, invalid value.";
    return false;
  }
  // Copied only when every value is valid, so a half-read reply does not reach the caller.
  report = parsed;
  return true;
}

PacketLossGetReportStage::PacketLossGetReportStage(
    const std::shared_ptr<IMeasurementHost>& suite, const Config::PacketLoss& config,
    const std::shared_ptr<PacketLossSuiteOperation>& parent,
    std::shared_ptr<ConnectionResolver> resolver, std::shared_ptr<ISocket> controlSocket,
    std::shared_ptr<ThroughputCalculator> calculator, PauseFunction pause)
    : PacketLossStage(suite, config, parent, std::move(resolver), std::move(calculator),
                      std::move(pause)),
      controlSocket_(std::move(controlSocket)) {}

void PacketLossGetReportStage::setUdpReceiver(const std::shared_ptr<UDPLatencyReceiver>& receiver) {
  udpReceiver_ = receiver;
}

bool PacketLossGetReportStage::isFinished() {
  if (!calculator_ || calculator_->isComplete()) return true;
  const Reading reading = calculator_->getReading();
  return reading.packetsSent == reading.packetsReceived;
}

PacketLossReport PacketLossGetReportStage::queryPacketLossReport() {
  IoResult sent = sendCommand("PLOSS\n", controlSocket_);
  if (!sent.ok) {
    reportErrorWithCause(kPacketLossErrorCode, "Failed to write PLOSS query", sent);
    return PacketLossReport();
  }
  std::vector<uint8_t> buffer(kReplySize, 0);
  IoResult read = readReplyLine(*controlSocket_, buffer.data(), buffer.size());
  if (!read.ok) {
    onError(Error(kPacketLossErrorCode, "Failed to read PLOSS response: ", read.error));
    return PacketLossReport();
  }
  const size_t length = static_cast<size_t>(read.bytes);
  if (!replyStartsWith(buffer.data(), length, "PLOSS ", false)) {
    reportError(kPacketLossErrorCode, "Unexpected PLOSS response.");
    return PacketLossReport();
  }
  PacketLossReport report;
  std::string message;
  // The string is built from the read's length, so it does not depend on a terminator in the
  // buffer.
  if (!parsePacketLossReply(std::string(reinterpret_cast<const char*>(buffer.data()), length),
                            report, message)) {
    reportError(kPacketLossErrorCode, message);
    return PacketLossReport();
  }
  return report;
}

void PacketLossGetReportStage::run() {
  for (;;) {
    if (parent_.expired()) return;
    if (isFinished()) break;
    const PacketLossReport report = queryPacketLossReport();
    // A failed query gives -1 here: the counts stay as they are and the next round asks again.
    if (report.received >= 0 && calculator_) {
      const Reading reading = calculator_->getReading();
      // An unchanged answer is neither logged nor passed on.
      if (report.received != reading.packetsReceived || report.dupes != reading.packetsDuplicated ||
          report.maxId != reading.packetsMaxId) {
        writeLog(LogInfo, __LINE__, "Packet loss sent=%i, received=%i, dupes=%i, maxId=%i",
                 reading.packetsSent, report.received, report.dupes, report.maxId);
        calculator_->updatePacketCounts(-1, report.received, report.dupes, report.maxId);
      }
    }
    // The pause follows the update, so run notices a completed count one poll interval later, at
    // the next isFinished.
    pause_(kPollMicros);
  }
  if (std::shared_ptr<UDPLatencyReceiver> receiver = udpReceiver_.lock()) {
    receiver->stop();
    // An empty list is not filed, so the suite gets a "udpParallel" entry from here only when
    // echoes were measured.
    if (receiver->hasMeasurements() && host_) {
      host_->setLoadedLatencyMeasurements(EngineStats::LoadedLatency::kUdpParallel,
                                          receiver->getMeasurements());
    }
  }
}

}  // namespace Quarn
