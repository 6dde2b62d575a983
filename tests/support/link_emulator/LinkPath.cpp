#include "LinkPath.h"

#include <algorithm>
#include <cassert>

namespace Quarn::LinkEmulator {

namespace {

constexpr uint64_t kNanosPerSecond = 1000000000;
// Sizing only: a path without a bottleneck is assumed to carry no more than
// this, which is more than one forwarder thread moves.
constexpr uint64_t kUnlimitedSizingRate = 4000000000;
// The smallest packet a ring entry is reserved for (an IPv4 TCP header).
constexpr size_t kSmallestPacket = 40;

}  // namespace

Nanos WireClock::send(Nanos earliest, size_t bytes) {
  // An idle wire starts afresh: its leftover fraction belongs to time nobody used.
  if (earliest > freeAt_) {
    freeAt_ = earliest;
    remainder_ = 0;
  }
  const uint64_t bitNanos = static_cast<uint64_t>(bytes) * 8 * kNanosPerSecond + remainder_;
  freeAt_ += bitNanos / rate_;
  remainder_ = bitNanos % rate_;
  return freeAt_;
}

void WireClock::setRate(uint64_t rateBitsPerSecond) {
  if (rateBitsPerSecond == rate_ || rateBitsPerSecond == 0) return;
  // The leftover fraction was of the old rate's bits.
  rate_ = rateBitsPerSecond;
  remainder_ = 0;
}

bool LossDraw::drop(double probability) {
  if (probability <= 0) return false;
  // splitmix64: one addition and three mixes per draw.
  state_ += 0x9E3779B97F4A7C15ull;
  uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53 < probability;
}

Direction::Direction(const PathSettings& settings, uint64_t lossSeed, size_t ringBytes)
    : settings_(settings),
      wire_(settings.rateBitsPerSecond),
      loss_(lossSeed),
      bytes_(std::max(ringBytes, 4 * kMaxPacketBytes)),
      entries_(bytes_.size() / kSmallestPacket + 1) {}

size_t Direction::ringBytesFor(const PathSettings& settings, Nanos lateness) {
  uint64_t rate = settings.rateBitsPerSecond ? settings.rateBitsPerSecond : kUnlimitedSizingRate;
  for (const RateStep& step : settings.schedule) rate = std::max(rate, step.rateBitsPerSecond);
  const long double inFlight = static_cast<long double>(rate) / 8 *
                               static_cast<long double>(settings.delay + lateness) /
                               kNanosPerSecond;
  const uint64_t queue = settings.rateBitsPerSecond ? settings.queueBytes : 0;
  return static_cast<size_t>(queue + static_cast<uint64_t>(inFlight)) + (256 << 10);
}

uint8_t* Direction::reserve() {
  if (count_ == entries_.size()) return nullptr;
  if (count_ == 0) {
    write_ = 0;
    return bytes_.data();
  }
  const size_t tail = entries_[head_].offset;
  if (write_ > tail) {
    // The packets in flight lie between tail and write_: room at the end, or from the start.
    if (bytes_.size() - write_ >= kMaxPacketBytes) return bytes_.data() + write_;
    if (tail > kMaxPacketBytes) {
      write_ = 0;
      return bytes_.data();
    }
    return nullptr;
  }
  // Wrapped: they lie from tail to the end and from the start to write_. Strictly
  // more than a packet's room, so that write_ never catches up with tail.
  if (tail - write_ > kMaxPacketBytes) return bytes_.data() + write_;
  return nullptr;
}

namespace {

// An IPv4 or IPv6 packet whose (first) protocol is TCP.
bool isTcp(const uint8_t* packet, size_t length) {
  if (length < 40) return false;
  const int version = packet[0] >> 4;
  return (version == 4 && packet[9] == 6) || (version == 6 && packet[6] == 6);
}

}  // namespace

void Direction::startSchedule(Nanos now) {
  if (scheduleStarted_) return;
  scheduleStarted_ = true;
  scheduleStart_ = now;
}

bool Direction::scheduleStart(Nanos& when) const {
  when = scheduleStart_;
  return scheduleStarted_;
}

uint64_t Direction::rateAt(Nanos when) const {
  uint64_t rate = settings_.rateBitsPerSecond;
  if (!scheduleStarted_ || rate == 0) return rate;
  for (const RateStep& step : settings_.schedule) {
    if (when < scheduleStart_ + step.from) break;
    rate = step.rateBitsPerSecond;
  }
  return rate;
}

Verdict Direction::arrive(Nanos now, size_t length) {
  assert(length > 0 && length <= kMaxPacketBytes);
  if (!scheduleStarted_ && settings_.scheduleFromData && length >= kDataPacketBytes &&
      isTcp(bytes_.data() + write_, length)) {
    // The schedule starts with the first of a burst of data packets.
    Nanos& slot = dataTimes_[dataSeen_ % kDataBurstPackets];
    slot = now;
    ++dataSeen_;
    const Nanos first = dataTimes_[dataSeen_ % kDataBurstPackets];
    if (dataSeen_ >= kDataBurstPackets && now - first <= kDataBurstNanos) startSchedule(first);
  }
  drainQueue(now);
  if (loss_.drop(settings_.lossProbability)) return Verdict::kDroppedLoss;
  Nanos leaves = now;  // without a bottleneck it goes straight into the delay line
  Nanos start = now;
  if (settings_.rateBitsPerSecond) {
    start = std::max(now, wire_.freeAt());
    if (!settings_.schedule.empty()) wire_.setRate(rateAt(start));
    if (start > now && queued_ + length > settings_.queueBytes) return Verdict::kDroppedQueue;
    leaves = wire_.send(now, length);
  }
  entries_[(head_ + count_) % entries_.size()] = {write_, length, start, leaves + settings_.delay};
  ++count_;
  write_ += length;
  if (start > now) {
    ++waiting_;
    queued_ += length;
  }
  return Verdict::kQueued;
}

bool Direction::due(Nanos now, PacketView& packet) const {
  if (count_ == 0) return false;
  const Entry& oldest = entries_[head_];
  if (oldest.due > now) return false;
  packet = {bytes_.data() + oldest.offset, oldest.length, oldest.due};
  return true;
}

void Direction::pop() {
  // A due packet has long begun its serialization, even if no arrival has
  // moved the queue's count past it yet.
  if (waiting_ == count_) {
    queued_ -= entries_[head_].length;
    --waiting_;
  }
  head_ = (head_ + 1) % entries_.size();
  --count_;
}

bool Direction::nextDue(Nanos& when) const {
  if (count_ == 0) return false;
  when = entries_[head_].due;
  return true;
}

uint64_t Direction::queuedBytes(Nanos now) {
  drainQueue(now);
  return queued_;
}

void Direction::drainQueue(Nanos now) {
  while (waiting_ > 0) {
    const Entry& first = entry(count_ - waiting_);
    if (first.start > now) break;
    queued_ -= first.length;
    --waiting_;
  }
}

}  // namespace Quarn::LinkEmulator
