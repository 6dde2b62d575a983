#include "engine/stages/StageUploadTCP.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "engine/stages/KernelTransfer.h"

namespace Quarn {

StageUploadTCP::StageUploadTCP(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
                               const std::shared_ptr<EngineStats::ThroughputStats>& stats,
                               std::shared_ptr<ConnectionResolver> resolver,
                               std::shared_ptr<ThroughputCalculator> calculator,
                               std::weak_ptr<IProgressListener> listener, int64_t startTime,
                               int64_t startWallTime)
    : TransferStage(
          std::move(suite), config, stats, std::move(resolver), std::move(calculator),
          std::move(listener), startTime, startWallTime, DeliveryGauge::Direction::Upload,
          TransferSize(config.blockSize, kDefaultBufferSize, kInitialWriteSize, kGrowth)) {}

std::string StageUploadTCP::uploadCommand() const {
  return "UPLOAD " + std::to_string(config_.packetSizeBytes) + " " +
         std::to_string(static_cast<uint64_t>(config_.testDurationSeconds) * 1000) + " " +
         std::to_string(progressInterval_ / 1000) + "\n";
}

void StageUploadTCP::run() {
  if (connect().isError()) return;
  if (hello().isError()) return;
  if (gauge_) gauge_->start(getSocket(), now());

  const std::string command = uploadCommand();
  const std::shared_ptr<ISocket> socket = getSocket();
  answer_ = ZeroedBuffer(size_.buffer());
  if (suite_) payload_ = suite_->getPayloadCursor();
  const int64_t runStart = now();
  lastReportTime_ = lastProgressTime_ = runStart;

  if (suite_ && suite_->hasKernelAccelerator() && config_.enableKmod && encryptor_ && socket) {
    const std::vector<uint8_t> encoded = encryptor_->encode(command, true);
    // The command itself counts as uploaded bytes.
    unreportedBytes_ = encoded.size();
    addSentBytes(encoded.size());
    if (runKernelTransfer(*this, encoded, config_.packetSizeBytes, size_.buffer(), socket->fd())) {
      return;
    }
    unreportedBytes_ = 0;
  }

  bool warmedUp = false;
  for (;;) {
    if (!isRunning()) {
      complete();
      return;
    }
    if (!runPass(socket, command, runStart, warmedUp)) return;
  }
}

bool StageUploadTCP::runPass(const std::shared_ptr<ISocket>& socket, const std::string& command,
                             int64_t runStart, bool& warmedUp) {
  const int64_t passStart = now();
  const IoResult sent = sendCommand(command, socket);
  if (!sent.ok) {
    reportErrorWithCause(kDataErrorCode, "Cannot write: ", sent);
    return false;
  }
  // The size the command announces includes the command line as it went out, and
  // the server counts it; so does every pass here.
  unreportedBytes_ += static_cast<uint64_t>(sent.bytes);
  addSentBytes(static_cast<uint64_t>(sent.bytes));
  int64_t remaining = static_cast<int64_t>(config_.packetSizeBytes) - sent.bytes;

  while (isRunning() && remaining > 0) {
    const int64_t size = std::min(remaining, static_cast<int64_t>(size_.current()));
    // More of the pass follows: the transfer flags may hold this write back (msgmore).
    const TransferFlagsUse more = remaining > size ? TransferFlagsUse::On : TransferFlagsUse::Off;
    const int64_t before = lastProgressTime_;
    // Straight from the suite's pre-filled pool: no payload is made or copied, and
    // no lock is taken, per write.
    const uint8_t* payload = payload_ ? payload_->take(size_.buffer()) : nullptr;
    if (payload == nullptr) {
      reportError(kDataErrorCode, "Failed to get random data.");
      return false;
    }
    IoResult written = socket->write(payload, static_cast<size_t>(size), OnEagain::Fail, more);
    if (written.ok && written.bytes <= 0) {
      // A write that takes nothing would be retried without end.
      written = IoResult::failure(Error(kErrorIncompleteSend, "Nothing was written"));
    }
    if (!written.ok) {
      reportErrorWithCause(kDataErrorCode, "Cannot write: ", written);
      return false;
    }
    remaining -= written.bytes;
    addSentBytes(static_cast<uint64_t>(written.bytes));

    if (!warmedUp) {
      const int64_t t = now();
      if (t - passStart < kWarmUpMicros) {
        // Warm-up: nothing is handed over yet, and the progress timing starts
        // again after it. Its bytes count once the server acknowledged them,
        // like any others: what only filled the empty send queue is not counted
        // before it arrived, and what arrived is no less true for coming early
        // (every connection that scaling adds warms up again).
        unreportedBytes_ += static_cast<uint64_t>(written.bytes);
        lastReportTime_ = lastProgressTime_ = t;
        continue;
      }
      warmedUp = true;
    }
    unreportedBytes_ += static_cast<uint64_t>(written.bytes);
    onProgress(false);
    if (lastProgressTime_ - runStart > kAdaptationDelayMicros) {
      if (!adapting_) {
        adapting_ = true;
        // Little waiting unsent in the socket: the small writes, not the
        // path, held the transfer back, and their growth raises its rate now.
        const int64_t notSent = socket->tcpCounters().notSent;
        const int64_t queued = notSent >= 0 ? -1 : socket->unacknowledgedBytes();
        const bool heldBack = notSent >= 0 ? notSent < kWritesHeldBackUnsent
                                           : queued >= 0 && queued < kWritesHeldBackQueue;
        if (gauge_ && heldBack) gauge_->noteWritesGrew(lastProgressTime_);
      }
      size_.adapt(lastProgressTime_ - before, progressInterval_);
    }
  }
  // Only the first pass warms up, however short it was.
  warmedUp = true;
  onProgress(true);

  // The server answers only once the whole payload arrived. A stage that ended in
  // the middle of a pass has nothing to wait for: the caller completes it.
  if (remaining > 0 || !isActive()) return true;
  return readAnswer(*socket);
}

bool StageUploadTCP::readAnswer(ISocket& socket) {
  // Zero again where the last answer was; the rest never held anything.
  answer_.clear(answerLength_);
  // The server answers once the whole pass has arrived, and on a long or slow
  // path a full send queue takes longer than one network time-out to drain. So
  // a time-out is waited out again while the queue keeps shrinking, and once
  // more after it emptied; a queue that does not move is a silent server.
  int64_t queued = socket.unacknowledgedBytes();
  IoResult read = readReplyLine(socket, answer_.data(), answer_.size() - 1);
  while (!read.ok && read.error.subCode() == EAGAIN) {
    const int64_t left = socket.unacknowledgedBytes();
    if (queued <= 0 || left < 0 || left >= queued) break;
    queued = left;
    read = readReplyLine(socket, answer_.data(), answer_.size() - 1);
  }
  // A failed read may have left anything anywhere.
  answerLength_ = read.ok ? static_cast<size_t>(read.bytes) : answer_.size();
  if (!read.ok) {
    reportErrorWithCause(kDataErrorCode, "Cannot read: ", read);
    return false;
  }
  if (read.bytes == 0) {
    reportErrorWithCause(
        kDataErrorCode, "Cannot read: ",
        IoResult::failure(Error(kErrorNothingRead, "Connection closed by the server")));
    return false;
  }
  if (isErrorReply(answer_.data(), read.bytes, false)) {
    reportError(kDataErrorCode, "Protocol error");
    return false;
  }
  return true;
}

uint64_t StageUploadTCP::undeliveredBytes() {
  const std::shared_ptr<ISocket> socket = getSocket();
  const int64_t queued = socket ? socket->unacknowledgedBytes() : -1;
  if (queued <= 0) return 0;
  // What the server acknowledged beyond a gap has arrived too.
  const int64_t beyondGap = socket->tcpCounters().selectivelyAcknowledged;
  return beyondGap > 0 && beyondGap < queued ? static_cast<uint64_t>(queued - beyondGap)
                                             : static_cast<uint64_t>(queued);
}

std::optional<Delivery> StageUploadTCP::delivery() {
  // The count first, the queue second: a write that lands between the two only
  // makes the acknowledged share look smaller, never larger.
  const uint64_t written = writtenBytes();
  const std::shared_ptr<ISocket> socket = getSocket();
  const int64_t queued = socket ? socket->unacknowledgedBytes() : -1;
  if (queued < 0) return std::nullopt;
  Delivery delivery;
  delivery.unacknowledged = static_cast<uint64_t>(queued);
  const TcpCounters counters = socket->tcpCounters();
  const int64_t notSent = counters.notSent;
  delivery.inFlight = notSent >= 0 && notSent <= queued ? static_cast<uint64_t>(queued - notSent)
                                                        : delivery.unacknowledged;
  delivery.peerWindow = counters.peerWindow;
  // What went out before the count began (the greeting) may still be queued.
  delivery.acknowledged = written > delivery.unacknowledged ? written - delivery.unacknowledged : 0;
  return delivery;
}

void StageUploadTCP::complete() {
  // What arrived since the last hand-over counts before the close drops the rest.
  onProgress(true);
  if (std::shared_ptr<ISocket> socket = getSocket()) socket->close();
  if (connectionStats_) connectionStats_->close(now());
  if (calculator_) calculator_->finish();
  Stage::complete();
}

}  // namespace Quarn
