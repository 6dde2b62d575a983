#include "engine/stages/DeliveryGauge.h"

#include <algorithm>

namespace Quarn {
namespace {

// Within this many segments of nothing held beyond a gap, the gap is taken as
// filled: what remains is segments that were not full.
constexpr int64_t kFilledSegments = 2;

bool knows(const TcpCounters& c) {
  return c.receivedInOrder >= 0 && c.segmentsReceived >= 0 && c.outOfOrderSegments >= 0 &&
         c.segmentSize > 0;
}

}  // namespace

void DeliveryGauge::start(const std::shared_ptr<ISocket>& socket, int64_t startedAt) {
  std::lock_guard<std::mutex> guard(mutex_);
  startedAt_ = startedAt;
  socket_ = socket;
  start_ = socket ? socket->tcpCounters() : TcpCounters();
  clear_ = start_;
  started_ = true;
}

int64_t DeliveryGauge::carried(const TcpCounters& now) {
  if (direction_ == Direction::Upload) {
    if (now.acknowledged < 0 || start_.acknowledged < 0) return -1;
    return now.acknowledged - start_.acknowledged +
           std::max<int64_t>(now.selectivelyAcknowledged, 0);
  }
  if (now.receivedInOrder < 0 || start_.receivedInOrder < 0) return -1;
  return now.receivedInOrder - start_.receivedInOrder + heldBeyondGap(now);
}

uint64_t DeliveryGauge::uncounted() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!started_) return 0;
  const std::shared_ptr<ISocket> socket = socket_.lock();
  if (!socket) return 0;
  const int64_t total = carried(socket->tcpCounters());
  if (total < 0) return 0;
  // What came before the clock and is not handed over yet counts neither.
  const int64_t dealtWith = static_cast<int64_t>(accounted_.load(std::memory_order_acquire) +
                                                 beforeClock_ - takenBeforeClock_);
  return total > dealtWith ? static_cast<uint64_t>(total - dealtWith) : 0;
}

void DeliveryGauge::markClockStart() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (clockMarked_) return;
  clockMarked_ = true;
  if (!started_) return;
  const std::shared_ptr<ISocket> socket = socket_.lock();
  if (!socket) return;
  const int64_t total = carried(socket->tcpCounters());
  const int64_t accounted = static_cast<int64_t>(accounted_.load(std::memory_order_acquire));
  if (total > accounted) beforeClock_ = static_cast<uint64_t>(total - accounted);
}

uint64_t DeliveryGauge::takeBeforeClock(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  const uint64_t taken = std::min(bytes, beforeClock_ - takenBeforeClock_);
  takenBeforeClock_ += taken;
  return taken;
}

uint64_t DeliveryGauge::heldByPeer() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!started_ || direction_ != Direction::Upload) return 0;
  const std::shared_ptr<ISocket> socket = socket_.lock();
  if (!socket) return 0;
  const int64_t held = socket->tcpCounters().selectivelyAcknowledged;
  return held > 0 ? static_cast<uint64_t>(held) : 0;
}

int64_t DeliveryGauge::heldBeyondGap(const TcpCounters& now) {
  if (!knows(now) || !knows(clear_)) return 0;
  // Nothing arrived beyond a gap since the last clear moment: nothing is held.
  if (now.outOfOrderSegments == clear_.outOfOrderSegments) {
    clear_ = now;
    return 0;
  }
  // Every segment since then arrived; what of it is not in order waits beyond
  // a gap. Segments are reckoned full, which only a bulk sender's nearly all are;
  // the ones that were not make this too much, so it is held to the segments
  // that came beyond a gap since then, reckoned full too.
  const int64_t arrived = (now.segmentsReceived - clear_.segmentsReceived) * now.segmentSize;
  int64_t held = arrived - (now.receivedInOrder - clear_.receivedInOrder);
  if (held <= kFilledSegments * now.segmentSize) {
    clear_ = now;
    return 0;
  }
  held = std::min(held, (now.outOfOrderSegments - clear_.outOfOrderSegments) * now.segmentSize);
  // No more can wait than the receive side may hold.
  return now.receiveBuffer > 0 ? std::min(held, now.receiveBuffer) : held;
}

void DeliveryGauge::noteWritesGrew(int64_t at) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (writesGrew_ < 0) writesGrew_ = at;
}

void DeliveryGauge::notePoint() {
  std::lock_guard<std::mutex> guard(mutex_);
  points_.push_back(accounted_.load(std::memory_order_acquire));
}

ConnectionRamp DeliveryGauge::ramp(int64_t clockStart, size_t firstPoint, size_t points) {
  std::lock_guard<std::mutex> guard(mutex_);
  ConnectionRamp ramp;
  ramp.started = started_ ? startedAt_ - clockStart : 0;
  ramp.writesGrew = writesGrew_ >= 0 ? std::max<int64_t>(writesGrew_ - clockStart, 0) : -1;
  ramp.carried.assign(std::min(firstPoint, points), 0);
  for (size_t i = 0; i < points_.size() && ramp.carried.size() < points; ++i) {
    ramp.carried.push_back(points_[i]);
  }
  while (ramp.carried.size() < points) {
    ramp.carried.push_back(ramp.carried.empty() ? 0 : ramp.carried.back());
  }
  return ramp;
}

void DeliveryGauges::enrol(std::shared_ptr<DeliveryGauge> gauge) {
  if (!gauge) return;
  std::lock_guard<std::mutex> guard(mutex_);
  gauges_.push_back({std::move(gauge), points_});
}

void DeliveryGauges::notePoint() {
  for (const Enrolled& e : enrolled(true)) e.gauge->notePoint();
}

void DeliveryGauges::markClockStart() {
  for (const Enrolled& e : enrolled()) e.gauge->markClockStart();
}

uint64_t DeliveryGauges::uncounted() {
  uint64_t sum = 0;
  for (const Enrolled& e : enrolled()) sum += e.gauge->uncounted();
  return sum;
}

uint64_t DeliveryGauges::heldByPeers() {
  uint64_t sum = 0;
  for (const Enrolled& e : enrolled()) sum += e.gauge->heldByPeer();
  return sum;
}

std::vector<ConnectionRamp> DeliveryGauges::ramps(int64_t clockStart) {
  size_t points = 0;
  std::vector<Enrolled> gauges;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    points = points_;
    gauges = gauges_;
  }
  std::vector<ConnectionRamp> ramps;
  for (const Enrolled& e : gauges) ramps.push_back(e.gauge->ramp(clockStart, e.firstPoint, points));
  return ramps;
}

std::vector<DeliveryGauges::Enrolled> DeliveryGauges::enrolled(bool countPoint) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (countPoint) ++points_;
  return gauges_;
}

}  // namespace Quarn
