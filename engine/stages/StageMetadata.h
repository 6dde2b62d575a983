// The server's own measurement of an upload: beside an upload stage, the stage
// asks the server for its upload reports ("UPLOAD_STATS"), and hands each
// report's byte count and elapsed time to a calculator of its own as absolute
// totals, so that its readings give the server-measured upload speed. A broken
// stream is requested again on a new connection, resuming after the last report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/stages/LineBuffer.h"
#include "engine/stages/Stage.h"

namespace Quarn {

class StageMetadata : public Stage {
 public:
  static constexpr uint32_t kErrorCode = 9;
  static constexpr size_t kBufferSize = 4096;
  static constexpr size_t kRequestReplySize = 1000;

  // Reports go to `listener` (the threaded stage), which counts connect and
  // greeting failures as failures of an upload connection.
  StageMetadata(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
                std::shared_ptr<ConnectionResolver> resolver,
                std::shared_ptr<ThroughputCalculator> calculator,
                std::weak_ptr<IProgressListener> listener);
  ~StageMetadata() override = default;

  // Runnable: request the reports, then take them until the calculator
  // completes or the stream cannot be requested again. Stage thread.
  void run() override;

  // Stage
  uint32_t getErrorCode() const override { return kErrorCode; }
  // The stage never reports a completion of its own: its calculator's readings
  // are taken by the runner.
  void complete() override {}

  // Connects, greets, checks the server's capabilities and asks for the reports
  // after `lastIndex`. False when any step fails or the server refuses. Stage thread.
  bool requestUploadStats(uint64_t lastIndex);
  // "UPLOAD_STATS <duration ms> <progress interval ms> <last index>\n".
  std::string uploadStatsCommand(uint64_t lastIndex) const;
  // One report line as received (still encoded): its totals go to the
  // calculator and its index into `lastIndex`; any other line is skipped.
  void handleReport(const std::string& line, uint64_t& lastIndex);

 private:
  LineBuffer lines_{'\n'};  // stage thread; the current connection's unfinished line
};

}  // namespace Quarn
