#include "engine/measure/UploadReportFloor.h"

#include <algorithm>

namespace Quarn {

uint64_t UploadReportFloor::unreadRoom(int64_t largestWindow) {
  if (largestWindow < 0) return kUnknownWindow;
  return 2 * static_cast<uint64_t>(largestWindow) + kSmallWindow;
}

void PeerReceiveBuffer::look(int64_t time, uint64_t acknowledged, int64_t window) {
  if (window < 0) {
    looks_.clear();
    seenReading_ = false;
    return;
  }
  const Look now{time, acknowledged, acknowledged + static_cast<uint64_t>(window)};
  looks_.push_back(now);
  while (looks_.size() > 1 && looks_[1].time <= time - kReadingSpanMicros) looks_.pop_front();
  const Look& then = looks_.front();
  if (then.time <= time - kReadingSpanMicros) {
    // Reading frees room about as fast as data arrives, once the buffer is in
    // balance; the edge's rounding creep is a small share of what arrived.
    const uint64_t moved = now.rightEdge > then.rightEdge ? now.rightEdge - then.rightEdge : 0;
    const uint64_t arrived = now.acknowledged - std::min(now.acknowledged, then.acknowledged);
    // A span in which nothing arrived and nothing was read tells nothing new.
    if (moved > 0 || arrived > 0) seenReading_ = moved > 0 && 2 * moved >= arrived;
  }
  largestWindow_ = std::max(largestWindow_, window);
}

uint64_t PeerReceiveBuffer::unreadRoom() const {
  return UploadReportFloor::unreadRoom(seenReading_ ? largestWindow_ : -1);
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
