#include "LinkPath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "PacketBuilder.h"

namespace Quarn::LinkEmulator {
namespace {

constexpr Nanos kMicro = 1000;
constexpr Nanos kMilli = 1000000;
constexpr uint64_t kMbit = 1000000;

PathSettings path(Nanos delay, uint64_t rate, uint64_t queue, double loss = 0) {
  PathSettings settings;
  settings.delay = delay;
  settings.rateBitsPerSecond = rate;
  settings.queueBytes = queue;
  settings.lossProbability = loss;
  return settings;
}

// Reads a packet of `length` bytes, each byte `fill`, into the direction at `now`.
Verdict send(Direction& direction, Nanos now, size_t length, uint8_t fill = 0) {
  uint8_t* slot = direction.reserve();
  if (!slot) return Verdict::kDroppedNoRoom;
  std::memset(slot, fill, length);
  return direction.arrive(now, length);
}

// The due times of everything in flight, delivered in order.
std::vector<Nanos> drain(Direction& direction) {
  std::vector<Nanos> dues;
  PacketView packet;
  Nanos when = 0;
  while (direction.nextDue(when) && direction.due(when, packet)) {
    dues.push_back(packet.due);
    direction.pop();
  }
  return dues;
}

TEST(WireClock, SerializesAtTheRateWithoutDrift) {
  WireClock fast(100 * kMbit);
  EXPECT_EQ(fast.send(0, 1500), 120 * kMicro);  // 12000 bits at 100 Mbit/s
  EXPECT_EQ(fast.send(0, 1500), 240 * kMicro);  // waits for the first
  EXPECT_EQ(fast.send(1000 * kMicro, 52), 1000 * kMicro + 4160);

  // 1500 bytes at 7 Mbit/s is 1714285.7 ns: the fractions add up to whole packets.
  WireClock slow(7 * kMbit);
  Nanos left = 0;
  for (int i = 0; i < 7000; ++i) left = slow.send(0, 1500);
  EXPECT_EQ(left, 12000 * kMilli);
  // An idle wire starts afresh at the packet's arrival.
  EXPECT_EQ(slow.send(13000 * kMilli, 1500), 13000 * kMilli + 1714285);
}

// Reads `packet` into the direction at `now`.
Verdict sendPacket(Direction& direction, Nanos now, const std::vector<uint8_t>& packet) {
  uint8_t* slot = direction.reserve();
  if (!slot) return Verdict::kDroppedNoRoom;
  std::memcpy(slot, packet.data(), packet.size());
  return direction.arrive(now, packet.size());
}

TEST(WireClock, TakesANewRateForThePacketsAfterIt) {
  WireClock wire(100 * kMbit);
  EXPECT_EQ(wire.send(0, 1500), 120 * kMicro);
  wire.setRate(200 * kMbit);
  EXPECT_EQ(wire.send(0, 1500), 180 * kMicro);  // after the first, at the new rate
  wire.setRate(0);                              // no rate: ignored
  EXPECT_EQ(wire.send(0, 1500), 240 * kMicro);
}

TEST(Direction, FollowsItsRateScheduleFromTheFirstDataPacket) {
  // 12 Mbit/s (a 1500-byte packet takes 1 ms), 24 Mbit/s from 10 ms of the
  // schedule, 6 Mbit/s from 20 ms.
  PathSettings settings = path(0, 12 * kMbit, 1 << 20);
  settings.schedule = {{10 * kMilli, 24 * kMbit}, {20 * kMilli, 6 * kMbit}};
  Direction direction(settings, 1, 1 << 22);
  Testing::SegmentSpec spec;
  const std::vector<uint8_t> acknowledgement = Testing::ipv4Segment(spec);
  spec.payload = 1448;
  const std::vector<uint8_t> data = Testing::ipv4Segment(spec);
  const std::vector<uint8_t> datagram(1500, 0x45);  // IPv4, not TCP

  // Acknowledgements, datagrams and data segments too far apart do not start
  // the schedule.
  Nanos start = 0;
  ASSERT_EQ(sendPacket(direction, 0, acknowledgement), Verdict::kQueued);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(sendPacket(direction, 100 * kMilli, datagram), Verdict::kQueued);
    ASSERT_EQ(sendPacket(direction, static_cast<Nanos>(i) * 20 * kMilli, data), Verdict::kQueued);
  }
  EXPECT_FALSE(direction.scheduleStart(start));
  EXPECT_EQ(direction.rateAt(1000 * kMilli), 12 * kMbit);
  drain(direction);

  // A first flight of data starts it: 12 packets arrive at once and leave one
  // after the other, each at the rate of the moment its serialization begins.
  const Nanos first = 300 * kMilli;
  for (int i = 0; i < 12; ++i) ASSERT_EQ(sendPacket(direction, first, data), Verdict::kQueued);
  ASSERT_TRUE(direction.scheduleStart(start));
  EXPECT_EQ(start, first);
  std::vector<Nanos> dues = drain(direction);
  ASSERT_EQ(dues.size(), 12u);
  std::vector<Nanos> spans;
  Nanos previous = first;
  for (Nanos due : dues) {
    spans.push_back(due - previous);
    previous = due;
  }
  // Those begun before 10 ms take 1 ms each, those begun from then on 0.5 ms.
  EXPECT_EQ(spans, (std::vector<Nanos>{1 * kMilli, 1 * kMilli, 1 * kMilli, 1 * kMilli, 1 * kMilli,
                                       1 * kMilli, 1 * kMilli, 1 * kMilli, 1 * kMilli, 1 * kMilli,
                                       kMilli / 2, kMilli / 2}));
  // From 20 ms of the schedule on, 2 ms each; an idle wire starts afresh.
  ASSERT_EQ(sendPacket(direction, first + 30 * kMilli, data), Verdict::kQueued);
  EXPECT_EQ(drain(direction), (std::vector<Nanos>{first + 32 * kMilli}));
  EXPECT_EQ(direction.rateAt(first + 15 * kMilli), 24 * kMbit);
  EXPECT_EQ(direction.rateAt(first + 20 * kMilli), 6 * kMbit);
}

TEST(Direction, AScheduleStartedByTheLinkTakesNoHeedOfData) {
  PathSettings settings = path(0, 12 * kMbit, 1 << 20);
  settings.schedule = {{5 * kMilli, 24 * kMbit}};
  settings.scheduleFromData = false;
  Direction direction(settings, 1, 1 << 22);
  Testing::SegmentSpec spec;
  spec.payload = 1448;
  ASSERT_EQ(sendPacket(direction, 2 * kMilli, Testing::ipv4Segment(spec)), Verdict::kQueued);
  Nanos start = 0;
  EXPECT_FALSE(direction.scheduleStart(start));
  direction.startSchedule(0);
  direction.startSchedule(3 * kMilli);  // only the first start counts
  ASSERT_TRUE(direction.scheduleStart(start));
  EXPECT_EQ(start, 0u);
  // IPv6 data at 10 ms, past the step.
  ASSERT_EQ(sendPacket(direction, 10 * kMilli, Testing::ipv6Segment(spec)), Verdict::kQueued);
  // 1500 bytes at 12 Mbit/s, then 1520 at 24 Mbit/s: 506666.7 ns.
  EXPECT_EQ(drain(direction), (std::vector<Nanos>{3 * kMilli, 10 * kMilli + 506666}));
}

TEST(Direction, DelaysEveryPacketByTheSameAmountWithoutABottleneck) {
  Direction direction(path(10 * kMilli, 0, 0), 1, 1 << 20);
  for (Nanos at : {0 * kMicro, 1 * kMicro, 1 * kMicro, 500 * kMicro}) {
    ASSERT_EQ(send(direction, at, 1500), Verdict::kQueued);
  }
  EXPECT_EQ(direction.queuedBytes(0), 0u);
  EXPECT_EQ(drain(direction), (std::vector<Nanos>{10 * kMilli, 10 * kMilli + kMicro,
                                                  10 * kMilli + kMicro, 10500 * kMicro}));
}

TEST(Direction, DeliversBackToBackPacketsOneSerializationApart) {
  // 100 Mbit/s and 10 ms: a burst of four leaves the wire at 120, 240, 360, 480 us.
  Direction direction(path(10 * kMilli, 100 * kMbit, 1 << 20), 1, 1 << 20);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(send(direction, 0, 1500), Verdict::kQueued);
  // The first is on the wire; three wait.
  EXPECT_EQ(direction.queuedBytes(0), 4500u);
  EXPECT_EQ(direction.queuedBytes(120 * kMicro), 3000u);
  PacketView packet;
  EXPECT_FALSE(direction.due(10119 * kMicro, packet));
  EXPECT_EQ(drain(direction),
            (std::vector<Nanos>{10120 * kMicro, 10240 * kMicro, 10360 * kMicro, 10480 * kMicro}));
  // Popped without an arrival in between: the queue's count still comes back to 0.
  EXPECT_EQ(direction.queuedBytes(20 * kMilli), 0u);
  ASSERT_EQ(send(direction, 20 * kMilli, 1500), Verdict::kQueued);
  EXPECT_EQ(direction.queuedBytes(20 * kMilli), 0u);
}

TEST(Direction, DropsAtTheTailWhenTheQueueIsFull) {
  // Room for two full packets behind the one on the wire.
  Direction direction(path(0, 100 * kMbit, 3000), 1, 1 << 20);
  EXPECT_EQ(send(direction, 0, 1500), Verdict::kQueued);  // on the wire at once
  EXPECT_EQ(send(direction, 0, 1500), Verdict::kQueued);
  EXPECT_EQ(send(direction, 0, 1500), Verdict::kQueued);  // exactly full
  EXPECT_EQ(send(direction, 0, 1500), Verdict::kDroppedQueue);
  EXPECT_EQ(send(direction, 0, 1), Verdict::kDroppedQueue);
  EXPECT_EQ(direction.queuedBytes(0), 3000u);
  // Once the first has left the wire the second is on it, and one packet fits again.
  EXPECT_EQ(send(direction, 119 * kMicro, 1500), Verdict::kDroppedQueue);
  EXPECT_EQ(send(direction, 120 * kMicro, 1500), Verdict::kQueued);
  EXPECT_EQ(send(direction, 120 * kMicro, 52), Verdict::kDroppedQueue);
  EXPECT_EQ(drain(direction).back(), 480 * kMicro);
}

TEST(Direction, AQueueOfNoBytesStillSendsOnAnIdleWire) {
  Direction direction(path(0, 100 * kMbit, 0), 1, 1 << 20);
  EXPECT_EQ(send(direction, 0, 1500), Verdict::kQueued);
  EXPECT_EQ(send(direction, 60 * kMicro, 52), Verdict::kDroppedQueue);
  EXPECT_EQ(send(direction, 120 * kMicro, 52), Verdict::kQueued);
}

TEST(Direction, KeepsEachPacketsBytesAcrossTheRingsWrap) {
  // A ring of a few slots, filled and emptied many times over with packets of many sizes.
  Direction direction(path(kMilli, 0, 0), 1, 5 * kMaxPacketBytes);
  PacketView packet;
  Nanos now = 0;
  size_t sent = 0;
  size_t delivered = 0;
  std::vector<size_t> lengths;
  for (int round = 0; round < 200; ++round) {
    while (uint8_t* slot = direction.reserve()) {
      const size_t length = 40 + (sent * 397) % 1461;
      std::memset(slot, static_cast<int>(sent & 0xff), length);
      ASSERT_EQ(direction.arrive(now, length), Verdict::kQueued);
      lengths.push_back(length);
      ++sent;
    }
    now += kMilli;
    // Half of what is in flight leaves, so that reading and delivering interleave.
    for (size_t n = direction.inFlight() / 2 + 1; n > 0 && direction.due(now, packet); --n) {
      ASSERT_EQ(packet.length, lengths[delivered]);
      for (size_t i = 0; i < packet.length; ++i) {
        ASSERT_EQ(packet.data[i], static_cast<uint8_t>(delivered & 0xff)) << "packet " << delivered;
      }
      direction.pop();
      ++delivered;
    }
  }
  EXPECT_GT(delivered, 500u);
}

TEST(Direction, RingForItsSettingsHoldsAFullQueueAndDelayLine) {
  // 500 Mbit/s, 50 ms each way, one-BDP queue (6.25 MB), offered twice the rate for a
  // second, delivered up to the sizing's lateness late: nothing may lack room.
  PathSettings settings = path(50 * kMilli, 500 * kMbit, 6250000);
  const Nanos lateness = 50 * kMilli;
  Direction direction(settings, 1, Direction::ringBytesFor(settings, lateness));
  PacketView packet;
  uint64_t dropped = 0;
  for (Nanos now = 0; now < 1000 * kMilli; now += 12 * kMicro) {
    const Verdict verdict = send(direction, now, 1500);
    ASSERT_NE(verdict, Verdict::kDroppedNoRoom) << "at " << now;
    if (verdict == Verdict::kDroppedQueue) ++dropped;
    while (direction.due(now > lateness ? now - lateness : 0, packet)) direction.pop();
  }
  EXPECT_GT(dropped, 30000u);  // about half the offered packets
  EXPECT_GT(direction.queuedBytes(1000 * kMilli), 6250000u - 1500);
}

TEST(Direction, LosesTheSetShareWithTheSameDrawsForTheSameSeed) {
  auto losses = [](uint64_t seed, double probability) {
    Direction direction(path(0, 0, 0, probability), seed, 1 << 16);
    std::vector<int> lost;
    PacketView packet;
    for (int i = 0; i < 100000; ++i) {
      if (send(direction, 0, 100) == Verdict::kDroppedLoss) lost.push_back(i);
      while (direction.due(0, packet)) direction.pop();
    }
    return lost;
  };
  const std::vector<int> onePercent = losses(7, 0.01);
  // 1000 expected; the binomial's standard deviation is about 31.
  EXPECT_NEAR(static_cast<double>(onePercent.size()), 1000, 150);
  EXPECT_EQ(losses(7, 0.01), onePercent);
  EXPECT_NE(losses(8, 0.01), onePercent);
  EXPECT_TRUE(losses(7, 0).empty());
  EXPECT_EQ(losses(7, 1).size(), 100000u);
}

}  // namespace
}  // namespace Quarn::LinkEmulator
