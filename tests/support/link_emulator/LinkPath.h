// One direction of the emulated path: packets that arrive join a drop-tail
// queue, cross a bottleneck of a fixed rate one after the other, then travel a
// fixed one-way delay. Pure logic: time comes in as arguments, and the packets
// live in one ring of bytes allocated up front, so nothing is allocated per
// packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Quarn::LinkEmulator {

using Nanos = uint64_t;  // monotonic time or a span of it, in nanoseconds

// The largest packet a ring slot takes; the TUN devices' MTU is 1500.
constexpr size_t kMaxPacketBytes = 2048;

// From `from` on (counted from the schedule's start) the bottleneck carries
// `rateBitsPerSecond`.
struct RateStep {
  Nanos from = 0;
  uint64_t rateBitsPerSecond = 0;  // above 0
};

struct PathSettings {
  Nanos delay = 0;                 // one way, added after the bottleneck
  uint64_t rateBitsPerSecond = 0;  // 0: no bottleneck (and so no queue)
  uint64_t queueBytes = 0;         // bytes that may wait for the bottleneck
  double lossProbability = 0;      // of each arriving packet, 0 to 1
  // The bottleneck's later rates, by `from`; before the first of them (and
  // before the schedule starts) it carries rateBitsPerSecond. Only with a
  // bottleneck.
  std::vector<RateStep> schedule;
  // The schedule starts with the direction's first burst of data (a
  // transfer's first flight), not at startSchedule().
  bool scheduleFromData = true;
};

// A TCP packet this large or larger is a transfer's data, not a command or an
// acknowledgement; this many of them within kDataBurstNanos are a transfer's
// first flight (a slow start's ten segments), where a stray one is not.
constexpr size_t kDataPacketBytes = 1000;
constexpr size_t kDataBurstPackets = 10;
constexpr uint64_t kDataBurstNanos = 50000000;

// Serialization times at a fixed rate, exact over any number of packets: the
// remainder of each division is carried into the next, so that 1500-byte
// packets at 7 Mbit/s take 1714285 or 1714286 ns and 7 of them take exactly 12 ms.
class WireClock {
 public:
  explicit WireClock(uint64_t rateBitsPerSecond) : rate_(rateBitsPerSecond) {}
  // Packets sent from now on cross the wire at this rate (above 0).
  void setRate(uint64_t rateBitsPerSecond);
  // When a packet of `bytes` that may start at `earliest` has left the wire.
  // Packets go one after the other: it starts when the previous one has left.
  Nanos send(Nanos earliest, size_t bytes);
  // When the wire is free again (0 before the first packet).
  Nanos freeAt() const { return freeAt_; }

 private:
  uint64_t rate_;
  Nanos freeAt_ = 0;
  uint64_t remainder_ = 0;  // bit-nanoseconds not yet a whole nanosecond
};

// Small, fast and seeded: the same seed drops the same packets of a run.
class LossDraw {
 public:
  explicit LossDraw(uint64_t seed) : state_(seed) {}
  // True with `probability`.
  bool drop(double probability);

 private:
  uint64_t state_;
};

enum class Verdict {
  kQueued,         // on its way; delivered at its due time
  kDroppedLoss,    // random loss, before the queue
  kDroppedQueue,   // the queue had no room for it (drop-tail)
  kDroppedNoRoom,  // the forwarder's ring was full: a fault of the emulator's sizing
};

struct PacketView {
  const uint8_t* data = nullptr;
  size_t length = 0;
  Nanos due = 0;  // when it leaves the delay line
};

class Direction {
 public:
  // `ringBytes` holds every packet from its arrival to its delivery; see ringBytesFor.
  Direction(const PathSettings& settings, uint64_t lossSeed, size_t ringBytes);

  // The ring a direction needs for its settings: the queue, a full delay line
  // and `lateness` of delivery held up by the forwarder, and slack.
  static size_t ringBytesFor(const PathSettings& settings, Nanos lateness);

  // Space for the next packet to be read into (kMaxPacketBytes), or nullptr
  // when the ring is full; the packet counts only once arrive() takes it.
  uint8_t* reserve();
  // The packet of `length` bytes just read into reserve()'s space arrived at
  // `now` (never earlier than a previous call's).
  Verdict arrive(Nanos now, size_t length);

  // The oldest packet in flight, if its due time has come by `now`.
  bool due(Nanos now, PacketView& packet) const;
  // Removes the packet due() gave.
  void pop();
  // Earliest due time of the packets in flight; false when there are none.
  bool nextDue(Nanos& when) const;
  // When the bottleneck has sent all it was given (0 before the first packet).
  Nanos wireFreeAt() const { return wire_.freeAt(); }

  // Bytes of the packets that wait for the bottleneck at `now`.
  uint64_t queuedBytes(Nanos now);
  // Starts the rate schedule's clock at `now`, unless it has started already.
  void startSchedule(Nanos now);
  // When the schedule's clock started; false while it has not.
  bool scheduleStart(Nanos& when) const;
  // The bottleneck's rate for a packet whose serialization begins at `when`.
  uint64_t rateAt(Nanos when) const;
  size_t inFlight() const { return count_; }
  const PathSettings& settings() const { return settings_; }

 private:
  struct Entry {
    size_t offset;
    size_t length;
    Nanos start;  // serialization begins
    Nanos due;
  };
  // Packets whose serialization has begun by `now` leave the queue.
  void drainQueue(Nanos now);
  const Entry& entry(size_t fromOldest) const {
    return entries_[(head_ + fromOldest) % entries_.size()];
  }

  PathSettings settings_;
  WireClock wire_;
  bool scheduleStarted_ = false;
  Nanos scheduleStart_ = 0;
  // The arrivals of the last data packets, oldest at dataNext_ once the ring is full.
  Nanos dataTimes_[kDataBurstPackets] = {};
  size_t dataSeen_ = 0;
  LossDraw loss_;
  std::vector<uint8_t> bytes_;
  std::vector<Entry> entries_;  // ring of the packets in flight, oldest at head_
  size_t head_ = 0;
  size_t count_ = 0;
  size_t waiting_ = 0;   // the newest `waiting_` entries are still in the queue
  uint64_t queued_ = 0;  // their bytes
  size_t write_ = 0;     // where reserve() puts the next packet
};

}  // namespace Quarn::LinkEmulator
