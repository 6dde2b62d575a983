/*
 * Runs simple latency, download and upload stages that talk to the test server with text commands
 * ending in a newline. A run blocks its thread: it connects, says hello, then repeats command and
 * transfer until the stage base says to stop. The two transfer stages add the bytes they move to
 * unreportedBytes_ and call onProgress after each block and each pass, then finish the calculator
 * and complete. The latency stage skips the calculator and hands a single reading to the listener.
 * A factory picks the stage from the configured type.
 */
#include "support/ProbeStages.h"

#include <string>
#include <vector>

namespace Quarn::Testing {
namespace {

// Three pings; the mean round trip is the result.
class ProbeLatencyStage : public Stage {
 public:
  ProbeLatencyStage(std::shared_ptr<IStageHost> suite, const StageRequest& request)
      : Stage(std::move(suite), request.config, request.resolver, request.calculator,
              request.listener, 0, 0, false) {}

  uint32_t getErrorCode() const override { return 1; }

  void run() override {
    // The constructor passes zeros as start times, so the stage takes its own pair here for the
    // reading's start and duration.
    const auto start = getClockPair();
    if (connect().isError() || hello().isError()) return fail();
    std::vector<uint8_t> reply(4096);
    int64_t sum = 0;
    const int count = 3;
    for (int i = 0; i < count && isActive(); ++i) {
      const int64_t sent = now();
      if (!sendCommand("PING " + std::to_string(sent) + "\n").ok) return fail();
      IoResult read = getSocket()->read(reply.data(), reply.size(), false, false);
      // Zero bytes means that the server closed the connection, which counts as a failure just as
      // a read error does.
      if (!read.ok || read.bytes == 0) return fail();
      sum += now() - sent;
    }
    // The loop may have stopped before the third ping, and dividing a short sum by three would
    // give too low a latency.
    if (isDone()) return;
    // The mean uses integer division: round trips of 300, 500 and 401 sum to 1201 and give 400.
    Reading final(sum / count, sum / count, static_cast<uint64_t>(start.first),
                  static_cast<uint64_t>(start.second), now() - start.first, 0, 0, Error(), 1.0);
    if (auto listener = getProgressListener()) listener->onStageCompleted(source(), final);
  }

 private:
  // Sends code 0 whatever went wrong, not the 1 that getErrorCode returns.
  void fail() { onError(Error(0, "Latency test failed")); }
};

// "DOWNLOAD n" and n bytes back, until the calculator says the stage is complete.
class ProbeDownloadStage : public Stage {
 public:
  ProbeDownloadStage(std::shared_ptr<IStageHost> suite, const StageRequest& request)
      : Stage(std::move(suite), request.config, request.throughputStats, request.resolver,
              request.calculator, request.listener, request.startTime, request.startWallTime,
              false) {}

  uint32_t getErrorCode() const override { return 3; }

  void run() override {
    if (connect().isError() || hello().isError()) return;
    const uint64_t size = ProbeStageFactory::kTransferSize;
    std::vector<uint8_t> buffer(16384);
    // Set after connect and hello, so that the first report interval does not include the time
    // they took.
    lastReportTime_ = now();
    while (isRunning()) {
      IoResult sent = sendCommand("DOWNLOAD " + std::to_string(size) + "\n");
      if (!sent.ok) return reportErrorWithCause(3, "Cannot write: ", sent);
      uint64_t received = 0;
      // 65536 bytes take at least four reads of the 16384-byte buffer, more when the socket
      // delivers smaller pieces. A stage that stops running leaves the rest of the answer unread.
      while (isRunning() && received < size) {
        IoResult read = getSocket()->read(buffer.data(), buffer.size(), false, false);
        if (!read.ok) return reportErrorWithCause(3, "Cannot read: ", read);
        if (read.bytes == 0) return reportError(3, "Connection closed by the server");
        // Only the first block of an answer can be an error line; later blocks are payload and
        // must not be searched for one.
        if (received == 0 && isErrorReply(buffer.data(), read.bytes, false)) {
          return reportError(3, "Protocol error");
        }
        received += static_cast<uint64_t>(read.bytes);
        unreportedBytes_ += static_cast<uint64_t>(read.bytes);
        onProgress(false);
      }
      onProgress(true);
    }
    calculator_->finish();
    complete();
  }
};

// "UPLOAD n ms ms", the rest of the n bytes, then the server's answer.
class ProbeUploadStage : public Stage {
 public:
  ProbeUploadStage(std::shared_ptr<IStageHost> suite, const StageRequest& request)
      : Stage(std::move(suite), request.config, request.throughputStats, request.resolver,
              request.calculator, request.listener, request.startTime, request.startWallTime,
              false) {}

  uint32_t getErrorCode() const override { return 3; }

  void run() override {
    if (connect().isError() || hello().isError()) return;
    const uint64_t size = ProbeStageFactory::kTransferSize;
    // The command line is part of the n bytes it announces. For a 10-second test it is "UPLOAD
    // 65536 10000 16" and a newline, 22 bytes, which leaves 65514 for the payload: three full
    // blocks of 16384 and one of 16362 if the writes are complete.
    const std::string command = "UPLOAD " + std::to_string(size) + " " +
                                std::to_string(config_.testDurationSeconds * 1000) + " 16\n";
    std::vector<uint8_t> payload(16384, 'x');
    std::vector<uint8_t> answer(1024);
    lastReportTime_ = now();
    while (isRunning()) {
      IoResult sent = sendCommand(command);
      if (!sent.ok) return reportErrorWithCause(4, "Cannot write: ", sent);
      uint64_t remaining = size - command.size();
      // Tests isActive where the outer loop tests isRunning: a pass already begun goes on to its
      // end while the stage is active, because the server answers after the full n bytes.
      while (isActive() && remaining > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(remaining, payload.size()));
        IoResult written = getSocket()->write(payload.data(), chunk, false, false);
        if (!written.ok) return reportErrorWithCause(4, "Cannot write: ", written);
        // A write may take less than the chunk, so the count goes down by what was really written.
        remaining -= static_cast<uint64_t>(written.bytes);
        unreportedBytes_ += static_cast<uint64_t>(written.bytes);
        onProgress(false);
      }
      onProgress(true);
      // An inactive stage may have cut the pass short; the server would then still be waiting for
      // bytes, and the read below would wait for an answer that does not come.
      if (!isActive()) break;
      IoResult read = getSocket()->read(answer.data(), answer.size(), false, false);
      if (!read.ok) return reportErrorWithCause(4, "Cannot read: ", read);
      if (read.bytes == 0 || isErrorReply(answer.data(), read.bytes, false)) {
        return reportError(4, "Protocol error");
      }
    }
    calculator_->finish();
    complete();
  }
};

}  // namespace

// Builds a new stage for each request, so byte counts and report times do not carry over from one
// stage to the next.
std::shared_ptr<BaseStage> ProbeStageFactory::createStage(const std::shared_ptr<IStageHost>& suite,
                                                          const StageRequest& request) {
  switch (request.config.type) {
    case StageType::Latency:
      return std::make_shared<ProbeLatencyStage>(suite, request);
    case StageType::Download:
      return std::make_shared<ProbeDownloadStage>(suite, request);
    case StageType::Upload:
      return std::make_shared<ProbeUploadStage>(suite, request);
    default:
      return nullptr;
  }
}

}  // namespace Quarn::Testing
