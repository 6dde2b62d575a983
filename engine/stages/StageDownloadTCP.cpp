#include "engine/stages/StageDownloadTCP.h"

#include <limits>
#include <string>

#include "engine/stages/KernelTransfer.h"

namespace Quarn {

StageDownloadTCP::StageDownloadTCP(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
                                   const std::shared_ptr<EngineStats::ThroughputStats>& stats,
                                   std::shared_ptr<ConnectionResolver> resolver,
                                   std::shared_ptr<ThroughputCalculator> calculator,
                                   std::weak_ptr<IProgressListener> listener, int64_t startTime,
                                   int64_t startWallTime)
    : TransferStage(std::move(suite), config, stats, std::move(resolver), std::move(calculator),
                    std::move(listener), startTime, startWallTime,
                    DeliveryGauge::Direction::Download,
                    TransferSize(config.blockSize, kDefaultBufferSize, kInitialReadSize, kGrowth)) {
}

int64_t StageDownloadTCP::requestSize(const Config::Stage& config) {
  const uint64_t size =
      config.maxBytesPerConnection > 0 ? config.maxBytesPerConnection : config.packetSizeBytes;
  // The configuration keeps sizes far below this; the count is compared signed.
  return static_cast<int64_t>(
      std::min<uint64_t>(size, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

void StageDownloadTCP::run() {
  if (connect().isError()) return;
  if (hello().isError()) return;
  if (gauge_) gauge_->start(getSocket(), now());

  const int64_t requested = requestSize(config_);
  if (requested <= 0) {
    // A pass for 0 bytes would send commands without end and never read.
    reportError(kErrorCode, "Invalid transfer size");
    return;
  }
  ZeroedBuffer buffer(size_.buffer());
  const std::string command = "DOWNLOAD " + std::to_string(requested) + "\n";
  const std::shared_ptr<ISocket> socket = getSocket();
  lastReportTime_ = now();

  if (suite_ && suite_->hasKernelAccelerator() && config_.enableKmod && encryptor_ && socket) {
    if (runKernelTransfer(*this, encryptor_->encode(command, true),
                          static_cast<uint64_t>(requested), size_.buffer(), socket->fd())) {
      return;
    }
  }

  bool firstPass = true;
  while (isRunning()) {
    IoResult sent = sendCommand(command, socket);
    if (sent.ok && firstPass && isRunning()) {
      // From now on one request always waits at the server behind the one being received.
      sent = sendCommand(command, socket);
    }
    firstPass = false;
    if (!sent.ok) {
      reportErrorWithCause(kErrorCode, "Cannot write: ", sent);
      return;
    }

    lastProgressTime_ = now();
    int64_t received = 0;
    bool firstRead = true;
    while (isRunning() && received < requested) {
      const int64_t before = lastProgressTime_;
      // The first read of a pass takes the bytes as they are, so that an error reply
      // can be recognised; later reads may discard them (trunc) or wait for all (waitall).
      const IoResult read = socket->read(buffer.data(), size_.current(), OnEagain::Fail,
                                         firstRead ? TransferFlagsUse::Off : TransferFlagsUse::On);
      if (!read.ok) {
        reportErrorWithCause(kErrorCode, "Cannot read: ", read);
        return;
      }
      if (read.bytes == 0) {
        // The server closed the connection: no more data will come.
        reportErrorWithCause(
            kErrorCode, "Cannot read: ",
            IoResult::failure(Error(kErrorNothingRead, "Connection closed by the server")));
        return;
      }
      if (firstRead) {
        firstRead = false;
        if (isErrorReply(buffer.data(), read.bytes, false)) {
          reportError(kErrorCode, "Protocol error");
          return;
        }
      }
      unreportedBytes_ += static_cast<uint64_t>(read.bytes);
      received += read.bytes;
      onProgress(false);
      size_.adapt(lastProgressTime_ - before, progressInterval_);
    }
    onProgress(true);
  }
  complete();
}

void StageDownloadTCP::complete() {
  if (std::shared_ptr<ISocket> socket = getSocket()) socket->close();
  if (connectionStats_) connectionStats_->close(now());
  if (calculator_) calculator_->finish();
  Stage::complete();
}

}  // namespace Quarn
