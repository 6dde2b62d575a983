#include "engine/measure/UploadReportFloor.h"

namespace Quarn {

uint64_t UploadReportFloor::unreadRoom(int64_t largestWindow) {
  if (largestWindow < 0) return kUnknownWindow;
  return 2 * static_cast<uint64_t>(largestWindow) + kSmallWindow;
}

std::optional<uint64_t> UploadReportFloor::least() const {
  if (samples_.empty()) return std::nullopt;
  // The report came after the latest sample, so its maker had read what had
  // been acknowledged a slack before that sample, less what its buffers held
  // unread and what its wait behind the path kept from it.
  const UploadDelivery* before = atOrBefore(samples_.back().time - slack_);
  if (!before) return std::nullopt;
  const uint64_t margin = before->inFlight + before->unreadRoom;
  if (before->acknowledged <= margin) return std::nullopt;
  return before->acknowledged - margin;
}

void UploadReportFloor::add(const UploadDelivery& sample) {
  samples_.push_back(sample);
  // Kept: what least() reads for this sample, and everything after it.
  const int64_t horizon = sample.time - slack_;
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
