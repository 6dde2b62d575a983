// The link emulator's reading of the packets its TUN devices hand it: each
// record of the input (a time step, a length, the bytes) goes through a
// direction's queue, ring and delay line, and is counted when delivered. A
// segment may never count more goodput than the payload it carries.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "Goodput.h"
#include "LinkPath.h"
#include "LinkStats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quarn::LinkEmulator;
  Quarn::Fuzzing::Input input(data, size);
  // 8 Mbit/s, 1 ms, room for four full packets, a ring a few packets long.
  const PathSettings settings{1000000, 8000000, 6000, 0.1};
  Direction direction(settings, 1, 8 * kMaxPacketBytes);
  DirectionStats stats(0, 1000000, 4);
  GoodputTracker tracker;
  Nanos now = 0;
  PacketView due;
  while (!input.empty()) {
    now += static_cast<Nanos>(input.byte()) * 20000;
    const size_t length = (static_cast<size_t>(input.byte()) << 8 | input.byte()) % 1600 + 1;
    const std::string packet = input.bytes(length);
    if (packet.empty()) break;
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());

    TcpSegment segment;
    if (parseTcpSegment(bytes, packet.size(), segment) &&
        tracker.deliver(segment) > segment.payloadBytes) {
      __builtin_trap();
    }
    if (uint8_t* slot = direction.reserve()) {
      std::memcpy(slot, bytes, packet.size());
      const Verdict verdict = direction.arrive(now, packet.size());
      if (verdict != Verdict::kQueued) stats.dropped(now, verdict);
      if (direction.queuedBytes(now) > settings.queueBytes) __builtin_trap();
    }
    while (direction.due(now, due)) {
      // The ring hands back exactly what went in, in order.
      stats.delivered(due, now);
      direction.pop();
    }
  }
  const Counts totals = stats.totals();
  if (totals.goodputBytes > totals.tcpPayloadBytes || totals.ipBytes > size) __builtin_trap();
  return 0;
}
