// The server's own measurement of an upload: beside an upload stage, the stage
// asks the server for its upload reports ("UPLOAD_STATS"), and hands each
// report's byte count and elapsed time to a calculator of its own as absolute
// totals, so that its readings give the server-measured upload speed. A broken
// stream is requested again on a new connection, resuming after the last report,
// a few times per stage. When the count cannot be had to the end, or a report
// cannot be true, the stage reports an error: the upload's figure is then the
// client's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/protocol/LineBuffer.h"
#include "engine/stages/MeasurementHost.h"
#include "engine/stages/Stage.h"

namespace Quarn {

class StageMetadata : public Stage {
 public:
  static constexpr uint32_t kErrorCode = 9;
  static constexpr size_t kBufferSize = 4096;
  static constexpr size_t kRequestReplySize = 1000;
  // New requests after a broken stream, per stage: a server that breaks every
  // stream would otherwise get a connection for every failed read.
  static constexpr int kMaxRequestsAgain = 3;

  // Reports go to `listener` (the threaded stage), which counts connect and
  // greeting failures as failures of an upload connection. `pause` waits between
  // a broken stream and the new request (empty: the platform's timer).
  StageMetadata(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
                std::shared_ptr<ConnectionResolver> resolver,
                std::shared_ptr<ThroughputCalculator> calculator,
                std::weak_ptr<IProgressListener> listener, PauseFunction pause = nullptr);
  ~StageMetadata() override = default;

  // Runnable: request the reports, then take them until the calculator
  // completes. A stream that cannot be requested again, or a report that is
  // not taken, is reported as an error (code 9) and ends the stage. Stage thread.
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
  // calculator and its index into `lastIndex`; a malformed line or another
  // record type is skipped. False, with the reason in `rejection`, for a
  // report that cannot be true: negative figures, bytes without elapsed time,
  // or a total below an earlier one.
  bool handleReport(const std::string& line, uint64_t& lastIndex, std::string& rejection);

 private:
  // Once a progress interval has passed since the last request, asks again
  // after `lastIndex`; false when the budget is spent or the request fails.
  bool requestAgain(uint64_t lastIndex);
  // The server's count is no longer to be had: totals reset, error reported.
  void giveUp(const std::string& reason);

  const PauseFunction pause_;
  LineBuffer lines_{'\n'};       // stage thread; the current connection's unfinished line
  int requestsAgain_ = 0;        // stage thread
  int64_t lastRequestTime_ = 0;  // stage thread; suite-clock µs
  uint64_t lastBytes_ = 0;       // stage thread; the latest total taken
};

}  // namespace Quarn
