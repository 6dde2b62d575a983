// Whether the server's count of an upload can be true, beside what the client
// saw of the same upload: the bytes it wrote, the bytes its connections' peers
// acknowledged over time, and its own clock. A count that fails once is not
// used for the rest of the stage: the stage's figure is then the client's own.
//
// The bounds, beyond those of the report's own numbers:
// - no more than the client can have sent, nor more time than the stage has run;
// - no less than UploadReportFloor's, for each report as it arrives;
// - at the end, a last report that covers about the whole upload.
//
// Plain values in, a verdict out: the threaded stage gathers the values and
// acts on the verdict. No lock of its own: it is used under its stage's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/measure/Reading.h"
#include "engine/measure/UploadReportFloor.h"

namespace Quarn {

// What a check found: the count stands, or it is refused, and why.
struct ReportVerdict {
  static ReportVerdict stands() { return ReportVerdict(); }
  static ReportVerdict refusal(std::string reason) {
    return ReportVerdict{true, std::move(reason)};
  }

  bool refused = false;
  std::string reason;  // set when refused: the rest of the warning's sentence
};

class UploadReportCheck {
 public:
  // A report may trail the acknowledgements it covers by the server's
  // scheduling and its report period: this slack and two progress intervals.
  static constexpr int64_t kReportSlackMicros = 250000;
  // How far the last report's elapsed time may fall short of the stage's at its
  // end (beyond two progress intervals and the time the send queues take to
  // drain): the report stream may end before the stage does (its clock starts
  // at the first pass, before the warm-up the stage's clock skips, and it may be
  // asked for again near the end), and a report may wait for a retransmission.
  static constexpr int64_t kCoverageLagMicros = 1000000;
  // How much more time than the stage has run a report may claim: the server's
  // rounding and clock.
  static constexpr int64_t kReportAheadMicros = 250000;

  // `progressIntervalMicros`: the suite's, at which reports are asked for and
  // the monitor samples the delivery. `largestWrite`: the most one write of a
  // connection can carry.
  UploadReportCheck(int64_t progressIntervalMicros, uint64_t largestWrite);

  // The stage's verdict so far: refused once any check (or the caller) refused it.
  bool refused() const { return refusal_.has_value(); }
  // Refuses the count for the rest of the stage. True the first time, when
  // `reason` becomes the verdict's (the caller says why once); false after.
  bool refuse(const std::string& reason);

  // A report (`server`) beside the client's reading of the same moment, when
  // the stage has run `stageAge` µs (none without a clock) and the client has
  // written `sentBytes`, counted or not: refused when it counts more than the
  // client can have sent, or claims more time than the stage has run.
  ReportVerdict checkCount(std::optional<int64_t> stageAge, const Reading& server,
                           const Reading& client, uint64_t sentBytes) const;
  // One monitor tick: the upload's delivery at `current.time` (from the
  // connections whose delivery is known) and the server's latest reading. A
  // report that arrived since the last tick is refused when it counts less than
  // the server had acknowledged before it could have been made.
  ReportVerdict watch(const UploadDelivery& current, const Reading& report);
  // At the end of the upload: the last report (`report`) is refused when it
  // does not cover about the client's `clientElapsed` µs.
  ReportVerdict checkCoverage(const Reading& report, int64_t clientElapsed) const;
  // At the end: a combined reading led by a server that counted nothing while
  // the client counted bytes is refused.
  static ReportVerdict checkFinalCount(const Reading& combined);

 private:
  // The verdict of a check made after the count was refused: the refusal stands.
  ReportVerdict standing() const;

  const int64_t progressInterval_;
  const uint64_t largestWrite_;
  // The upload's recent delivery, which each report is held to.
  UploadReportFloor floor_;
  uint64_t judgedBytes_ = 0;    // the last report judged
  int64_t judgedElapsed_ = -1;  // µs
  std::optional<std::string> refusal_;
};

}  // namespace Quarn
