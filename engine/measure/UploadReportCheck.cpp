#include "engine/measure/UploadReportCheck.h"

#include <algorithm>

namespace Quarn {

UploadReportCheck::UploadReportCheck(int64_t progressIntervalMicros, uint64_t largestWrite)
    : progressInterval_(progressIntervalMicros),
      largestWrite_(largestWrite),
      floor_(kReportSlackMicros + 2 * progressIntervalMicros) {}

bool UploadReportCheck::refuse(const std::string& reason) {
  if (refusal_) return false;
  refusal_ = reason;
  return true;
}

ReportVerdict UploadReportCheck::standing() const { return ReportVerdict::refusal(*refusal_); }

ReportVerdict UploadReportCheck::checkCount(std::optional<int64_t> stageAge, const Reading& server,
                                            const Reading& client, uint64_t sentBytes) const {
  if (refusal_) return standing();
  // The server cannot have watched the upload for longer than the stage has
  // run; a report that says so would also end the stage early by its clock.
  if (stageAge && server.elapsed > *stageAge + kReportAheadMicros) {
    return ReportVerdict::refusal(
        "the server reported " + std::to_string(server.elapsed / 1000) + " ms of upload " +
        std::to_string(std::max<int64_t>(*stageAge, 0) / 1000) + " ms into the stage");
  }
  if (client.elapsed <= 0) return ReportVerdict::stands();
  // What the server may have received beyond what the client's writes have
  // returned: on each connection the write in progress, which the server sees
  // before it returns, and the one after it (two largest writes per
  // connection, and one more); and for a kernel transfer, which tells its
  // bytes only every so often, three progress intervals of traffic at the
  // rate sent so far.
  const double sent = static_cast<double>(sentBytes);
  const double intervals = 3.0 * static_cast<double>(progressInterval_);
  const double writes = static_cast<double>(largestWrite_) *
                        (2.0 * static_cast<double>(client.connectionCount) + 1.0);
  const double allowed = sent + writes + sent * intervals / static_cast<double>(client.elapsed);
  if (static_cast<double>(server.bytes) <= allowed) return ReportVerdict::stands();
  return ReportVerdict::refusal("the server counted " + std::to_string(server.bytes) +
                                " bytes, more than the client sent (" + std::to_string(sentBytes) +
                                ")");
}

ReportVerdict UploadReportCheck::watch(const UploadDelivery& current, const Reading& report) {
  if (refusal_) return standing();
  ReportVerdict verdict;
  const bool fresh =
      report.progress > 0.0 && (report.bytes != judgedBytes_ || report.elapsed != judgedElapsed_);
  if (fresh) {
    judgedBytes_ = report.bytes;
    judgedElapsed_ = report.elapsed;
    const std::optional<uint64_t> least = floor_.least();
    if (least && report.bytes < *least) {
      verdict = ReportVerdict::refusal("the server counted " + std::to_string(report.bytes) +
                                       " bytes, while its acknowledgements show at least " +
                                       std::to_string(*least));
    }
  }
  floor_.add(current);
  return verdict;
}

ReportVerdict UploadReportCheck::checkCoverage(const Reading& report, int64_t clientElapsed) const {
  if (refusal_) return standing();
  if (report.progress <= 0.0 || clientElapsed <= 0) return ReportVerdict::stands();
  // What was in flight at the end takes this long to drain at the stage's
  // rate; a report may have waited about as long behind it.
  long double drain = 0.0L;
  const std::optional<UploadDelivery> last = floor_.latest();
  if (last && last->acknowledged > 0) {
    drain = static_cast<long double>(last->inFlight) * static_cast<long double>(clientElapsed) /
            static_cast<long double>(last->acknowledged);
  }
  const long double lag = static_cast<long double>(kCoverageLagMicros) +
                          2.0L * static_cast<long double>(progressInterval_) + drain;
  if (static_cast<long double>(report.elapsed) + lag >= static_cast<long double>(clientElapsed)) {
    return ReportVerdict::stands();
  }
  return ReportVerdict::refusal("the server's last report covers " +
                                std::to_string(report.elapsed / 1000) + " ms of the " +
                                std::to_string(clientElapsed / 1000) + " ms upload");
}

ReportVerdict UploadReportCheck::checkFinalCount(const Reading& combined) {
  if (combined.measureMethod != Config::kMeasureMethodClient && combined.bytes == 0 &&
      combined.alternate && combined.alternate->bytes > 0) {
    return ReportVerdict::refusal("the server counted no bytes");
  }
  return ReportVerdict::stands();
}

}  // namespace Quarn
