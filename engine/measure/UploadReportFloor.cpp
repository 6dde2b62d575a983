#include "engine/measure/UploadReportFloor.h"

namespace Quarn {

std::optional<uint64_t> UploadReportFloor::least(size_t connections) const {
  if (samples_.empty() || connections == 0) return std::nullopt;
  // The report came after the latest sample, so its maker had read what had
  // been acknowledged a slack and a reading lag before that sample.
  const UploadDelivery* before = atOrBefore(samples_.back().time - slack_);
  if (!before) return std::nullopt;
  const UploadDelivery* read = atOrBefore(before->time - kReadingLagMicros);
  if (!read) return std::nullopt;
  const uint64_t margin =
      before->inFlight + static_cast<uint64_t>(connections) * kUnreadPerConnection;
  if (read->acknowledged <= margin) return std::nullopt;
  return read->acknowledged - margin;
}

void UploadReportFloor::add(const UploadDelivery& sample) {
  samples_.push_back(sample);
  // Kept: what least() reads for this sample, and everything after it.
  const UploadDelivery* before = atOrBefore(sample.time - slack_);
  if (!before) return;
  const int64_t horizon = before->time - kReadingLagMicros;
  while (samples_.size() > 1 && samples_[1].time <= horizon) samples_.pop_front();
}

std::optional<UploadDelivery> UploadReportFloor::latest() const {
  if (samples_.empty()) return std::nullopt;
  return samples_.back();
}

const UploadDelivery* UploadReportFloor::atOrBefore(int64_t time) const {
  for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
    if (it->time <= time) return &*it;
  }
  return nullptr;
}

}  // namespace Quarn
