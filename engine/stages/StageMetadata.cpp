#include "engine/stages/StageMetadata.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/format.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include "platform/Json.h"
#include "platform/Logger.h"

namespace Quarn {
namespace {

// A read that only waited out the socket's time-out: the stream is quiet, not broken.
bool isTimeout(const IoResult& read) {
  return !read.ok && read.error.code() == kErrorSystem &&
         (read.error.subCode() == EAGAIN || read.error.subCode() == EWOULDBLOCK);
}

}  // namespace

StageMetadata::StageMetadata(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
                             std::shared_ptr<ConnectionResolver> resolver,
                             std::shared_ptr<ThroughputCalculator> calculator,
                             std::weak_ptr<IProgressListener> listener, PauseFunction pause)
    : Stage(suite, config, std::move(resolver), std::move(calculator), std::move(listener), 0, 0,
            false),
      pause_(pause ? std::move(pause) : systemPause(suite ? suite->getSuiteClock() : nullptr)) {}

std::string StageMetadata::uploadStatsCommand(uint64_t lastIndex) const {
  const uint64_t durationMillis = static_cast<uint64_t>(config_.testDurationSeconds) * 1000;
  const uint64_t intervalMillis =
      suite_ ? suite_->getSuiteConfig().getProgressIntervalMicros() / 1000 : 0;
  return (boost::format("UPLOAD_STATS %1% %2% %3%\n") % durationMillis % intervalMillis % lastIndex)
      .str();
}

bool StageMetadata::requestUploadStats(uint64_t lastIndex) {
  // Every connection gets a key of its own: the server derives it from the
  // connection's first IV, and a key kept from an earlier connection would
  // make it refuse the greeting, which would switch AES off for the whole suite.
  if (encryptor_) encryptor_->forgetKey();
  // An unfinished line of the old connection never continues on the new one.
  lines_.clear();
  lastRequestTime_ = now();
  if (connect().isError() || hello().isError()) return false;
  if (queryCapabilities().count("UPLOAD_STATS") == 0) return false;
  std::shared_ptr<ISocket> socket = getSocket();
  if (!sendCommand(uploadStatsCommand(lastIndex), socket).ok) return false;

  std::vector<uint8_t> buffer(kRequestReplySize, 0);
  IoResult read = readReplyLine(*socket, buffer.data(), buffer.size());
  // A server that closes instead of answering has refused too.
  if (!read.ok || read.bytes == 0) return false;
  const size_t length = static_cast<size_t>(read.bytes);
  const uint8_t* lineEnd = static_cast<const uint8_t*>(std::memchr(buffer.data(), '\n', length));
  const size_t replyLength = lineEnd ? static_cast<size_t>(lineEnd - buffer.data()) + 1 : length;
  if (isErrorReply(buffer.data(), static_cast<int64_t>(replyLength), false)) return false;
  // Reports that came in the same read as the answer are the stream's first.
  lines_.append(buffer.data() + replyLength, length - replyLength);
  return true;
}

bool StageMetadata::handleReport(const std::string& line, uint64_t& lastIndex,
                                 std::string& rejection) {
  const std::string text = decode(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  boost::property_tree::ptree report;
  int64_t bytes = 0;
  int64_t elapsedMillis = 0;
  uint64_t index = 0;
  try {
    report =
        readJsonInput(text, JsonSource{"The server's upload report", LineBuffer::kMaxLineBytes});
    if (report.get<std::string>("t") != "u") return true;
    bytes = report.get<int64_t>("b");
    elapsedMillis = report.get<int64_t>("e");
    index = report.get<uint64_t>("i");
  } catch (const boost::property_tree::ptree_error&) {
    // A malformed line is skipped as a whole.
    return true;
  }
  // Nothing received yet: no measurement, but nothing false either.
  if (bytes == 0 && elapsedMillis == 0) return true;
  if (bytes < 0 || elapsedMillis <= 0 ||
      elapsedMillis > std::numeric_limits<int64_t>::max() / 1000) {
    rejection = "the server reported " + std::to_string(bytes) + " bytes in " +
                std::to_string(elapsedMillis) + " ms";
    return false;
  }
  if (static_cast<uint64_t>(bytes) < lastBytes_) {
    rejection = "the server's total fell from " + std::to_string(lastBytes_) + " to " +
                std::to_string(bytes) + " bytes";
    return false;
  }
  lastBytes_ = static_cast<uint64_t>(bytes);
  if (calculator_) calculator_->setTotals(lastBytes_, elapsedMillis * 1000);
  lastIndex = index;
  return true;
}

bool StageMetadata::requestAgain(uint64_t lastIndex) {
  if (requestsAgain_ >= kMaxRequestsAgain) return false;
  ++requestsAgain_;
  const int64_t due = lastRequestTime_ + progressInterval_;
  const int64_t current = now();
  if (due > current) pause_(static_cast<uint64_t>(due - current));
  // The upload may have ended during the pause.
  if (!isActive() || (calculator_ && calculator_->isComplete())) return true;
  return requestUploadStats(lastIndex);
}

void StageMetadata::giveUp(const std::string& reason) {
  if (calculator_) calculator_->setTotals(0, 0);
  reportError(kErrorCode, reason);
}

void StageMetadata::run() {
  if (!requestUploadStats(0)) return;
  std::vector<uint8_t> buffer(kBufferSize, 0);
  uint64_t lastIndex = 0;
  std::string rejection;
  auto takeLines = [&] {
    while (!lines_.isEmpty()) {
      if (!handleReport(lines_.popFront(), lastIndex, rejection)) return false;
    }
    return true;
  };
  // Reports that arrived with the answer to the request.
  if (!takeLines()) return giveUp(rejection);

  while (calculator_ && !calculator_->isComplete()) {
    std::shared_ptr<ISocket> socket = getSocket();
    // Time-outs are told apart from the server's close, which reads as 0 bytes.
    IoResult read =
        socket ? socket->read(buffer.data(), buffer.size(), OnEagain::Fail, TransferFlagsUse::Off)
               : IoResult::failure(Error(kErrorNotOpen, "Socket not open"));
    if (isTimeout(read)) continue;
    if (!read.ok || read.bytes == 0) {
      // A teardown closes the connection: the stage has ended, and its totals stand.
      if (!isActive() || calculator_->isComplete()) break;
      if (!requestAgain(lastIndex)) {
        return giveUp("the server's upload report stream broke and could not be had again");
      }
    } else if (!lines_.append(buffer.data(), static_cast<size_t>(read.bytes))) {
      // A line that never ends breaks the stream like a failed read.
      writeLog(LogWarning, __LINE__, "Upload report: a line is longer than %zu bytes",
               LineBuffer::kMaxLineBytes);
      if (!requestAgain(lastIndex)) {
        return giveUp("the server's upload report line was longer than " +
                      std::to_string(LineBuffer::kMaxLineBytes) + " bytes");
      }
    }
    if (!takeLines()) return giveUp(rejection);
  }
}

}  // namespace Quarn
