// One upload connection of an upload stage: passes of an "UPLOAD" command and
// the random payload it announces, each acknowledged by the server, with writes
// whose size follows how long each write takes. The first 300 ms are a warm-up
// in which nothing is handed over; every byte counts once the server has
// acknowledged it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/protocol/RandomBytePool.h"
#include "engine/stages/TransferStage.h"

namespace Quarn {

class StageUploadTCP : public TransferStage {
 public:
  static constexpr uint32_t kDataErrorCode = 4;  // failures of the transfer itself
  static constexpr uint64_t kInitialWriteSize = 4096;
  static constexpr uint64_t kDefaultBufferSize = 327680;  // blockSize 0
  static constexpr TransferSize::Factor kGrowth{11, 10};  // 1.1
  // Writes completed sooner after the first pass's start hand nothing over.
  static constexpr int64_t kWarmUpMicros = 300000;
  // No write-size adaptation before this time from the run's start.
  static constexpr int64_t kAdaptationDelayMicros = 2000000;
  // Less than this waiting unsent in the socket when the adaptation begins
  // (or, where the socket cannot tell, less than the second in its send queue):
  // the writes, not the path, were what held the transfer back.
  static constexpr int64_t kWritesHeldBackUnsent = 16384;
  static constexpr int64_t kWritesHeldBackQueue = 65536;

  // As TransferStage's.
  StageUploadTCP(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
                 const std::shared_ptr<EngineStats::ThroughputStats>& stats,
                 std::shared_ptr<ConnectionResolver> resolver,
                 std::shared_ptr<ThroughputCalculator> calculator,
                 std::weak_ptr<IProgressListener> listener, int64_t startTime,
                 int64_t startWallTime);

  // Runnable: connect, greet, upload passes until the calculator is complete or the
  // stage stops, then complete. A failure is reported and ends the body. Stage thread.
  void run() override;

  // Stage
  // Hands over what arrived since the last report, closes the connection,
  // records the close, gives the calculator its final update, then reports the
  // result.
  void complete() override;
  // What the socket still holds that the server has not acknowledged, in order
  // or beyond a gap: a byte in the send queue has not reached the server, and a
  // send queue can hold seconds of a slow path's traffic.
  uint64_t undeliveredBytes() override;
  // BaseStage
  // The bytes written less what the socket still holds unacknowledged, of
  // those the ones sent, and the receive window the server advertised last.
  std::optional<Delivery> delivery() override;

  // "UPLOAD <bytes> <test duration ms> <progress interval ms>\n".
  std::string uploadCommand() const;
  // The size of the next write. Stage thread.
  uint64_t getWriteSize() const { return size_.current(); }

 private:
  // One pass: the command, its payload and, when the whole payload went out, the
  // server's answer. False when the pass failed (reported).
  bool runPass(const std::shared_ptr<ISocket>& socket, const std::string& command, int64_t runStart,
               bool& warmedUp);
  // Reads and judges the server's answer to a pass, waiting on while the send
  // queue drains. False when it failed (reported).
  bool readAnswer(ISocket& socket);

  ZeroedBuffer answer_;      // stage thread; the server's answer to a pass
  size_t answerLength_ = 0;  // stage thread; the bytes of answer_ the last answer wrote
  bool adapting_ = false;    // stage thread; the write size has begun to adapt
  // Stage thread; windows of the suite's payload pool.
  std::optional<RandomBytePool::Cursor> payload_;
};

}  // namespace Quarn
