#include "engine/stages/StageMetadata.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/format.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include "platform/JsonInput.h"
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
                             std::weak_ptr<IProgressListener> listener)
    : Stage(std::move(suite), config, std::move(resolver), std::move(calculator),
            std::move(listener), 0, 0, false) {}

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

void StageMetadata::handleReport(const std::string& line, uint64_t& lastIndex) {
  const std::string text = decode(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  try {
    const boost::property_tree::ptree report =
        readJsonInput(text, JsonSource{"The server's upload report", LineBuffer::kMaxLineBytes});
    if (report.get<std::string>("t") != "u") return;
    const int64_t bytes = report.get<int64_t>("b");
    const int64_t elapsedMillis = report.get<int64_t>("e");
    const uint64_t index = report.get<uint64_t>("i");
    // Negative totals are no measurement, and milliseconds must fit as microseconds.
    if (bytes < 0 || elapsedMillis < 0 ||
        elapsedMillis > std::numeric_limits<int64_t>::max() / 1000) {
      return;
    }
    if (calculator_) calculator_->setTotals(static_cast<uint64_t>(bytes), elapsedMillis * 1000);
    lastIndex = index;
  } catch (const boost::property_tree::ptree_error&) {
    // A malformed line is skipped as a whole.
  }
}

void StageMetadata::run() {
  if (!requestUploadStats(0)) return;
  std::vector<uint8_t> buffer(kBufferSize, 0);
  uint64_t lastIndex = 0;
  // Reports that arrived with the answer to the request.
  while (!lines_.isEmpty()) handleReport(lines_.popFront(), lastIndex);

  while (calculator_ && !calculator_->isComplete()) {
    std::shared_ptr<ISocket> socket = getSocket();
    // Time-outs are told apart from the server's close, which reads as 0 bytes.
    IoResult read = socket ? socket->read(buffer.data(), buffer.size(), false, false)
                           : IoResult::failure(Error(kErrorNotOpen, "Socket not open"));
    if (isTimeout(read)) continue;
    if (!read.ok || read.bytes == 0) {
      // A teardown closes the connection: the stage has ended, and its totals stand.
      if (!isActive() || calculator_->isComplete()) break;
      if (!requestUploadStats(lastIndex)) {
        calculator_->setTotals(0, 0);
        break;
      }
    } else if (!lines_.append(buffer.data(), static_cast<size_t>(read.bytes))) {
      // A line that never ends breaks the stream like a failed read.
      writeLog(LogWarning, __LINE__, "Upload report: a line is longer than %zu bytes",
               LineBuffer::kMaxLineBytes);
      if (!requestUploadStats(lastIndex)) {
        calculator_->setTotals(0, 0);
        break;
      }
    }
    while (!lines_.isEmpty()) handleReport(lines_.popFront(), lastIndex);
  }
}

}  // namespace Quarn
