// One download connection of a download stage: "DOWNLOAD" commands with one
// request always queued at the server ahead of the one being received, reads
// whose size follows how long each read takes, and the bytes handed to the
// stage's throughput calculator.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/stages/TransferStage.h"

namespace Quarn {

class StageDownloadTCP : public TransferStage {
 public:
  static constexpr uint64_t kInitialReadSize = 4096;
  static constexpr uint64_t kDefaultBufferSize = 32768;  // blockSize 0
  static constexpr TransferSize::Factor kGrowth{6, 5};   // 1.2

  // As TransferStage's.
  StageDownloadTCP(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
                   const std::shared_ptr<EngineStats::ThroughputStats>& stats,
                   std::shared_ptr<ConnectionResolver> resolver,
                   std::shared_ptr<ThroughputCalculator> calculator,
                   std::weak_ptr<IProgressListener> listener, int64_t startTime,
                   int64_t startWallTime);

  // Runnable: connect, greet, transfer until the calculator is complete or the stage
  // stops, then complete. A failure is reported and ends the body. Stage thread.
  void run() override;

  // Stage
  // Closes the connection, so that the server stops sending into whatever runs next,
  // records the close, gives the calculator its final update, then reports the result.
  void complete() override;

  // The bytes that one "DOWNLOAD" command asks for: maxBytesPerConnection when set,
  // else packetSizeBytes.
  static int64_t requestSize(const Config::Stage& config);
  // The size of the next read. Stage thread.
  uint64_t getReadSize() const { return size_.current(); }
};

}  // namespace Quarn
