#include "Goodput.h"

#include <algorithm>
#include <cstring>

namespace Quarn::LinkEmulator {

namespace {

constexpr uint8_t kTcp = 6;

uint16_t read16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
uint32_t read32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
         static_cast<uint32_t>(at[2]) << 8 | at[3];
}

// The TCP header at `tcp`, with `available` bytes of TCP header and payload.
bool parseTcp(const uint8_t* tcp, size_t available, TcpSegment& segment) {
  if (available < 20) return false;
  const size_t headerBytes = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (headerBytes < 20 || headerBytes > available) return false;
  std::memcpy(segment.flow.bytes.data() + 32, tcp, 4);  // source and destination port
  segment.sequence = read32(tcp + 4);
  segment.syn = (tcp[13] & 0x02) != 0;
  segment.payloadBytes = static_cast<uint32_t>(available - headerBytes);
  return true;
}

}  // namespace

size_t FlowKeyHash::operator()(const FlowKey& key) const {
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (uint8_t byte : key.bytes) hash = (hash ^ byte) * 0x100000001b3ull;
  return static_cast<size_t>(hash);
}

bool parseTcpSegment(const uint8_t* packet, size_t length, TcpSegment& segment) {
  if (length < 1) return false;
  segment = TcpSegment{};
  const unsigned version = packet[0] >> 4;
  if (version == 4) {
    if (length < 20) return false;
    const size_t headerBytes = static_cast<size_t>(packet[0] & 0x0f) * 4;
    const size_t totalBytes = read16(packet + 2);
    if (headerBytes < 20 || totalBytes < headerBytes || totalBytes > length) return false;
    if (packet[9] != kTcp) return false;
    // Only an unfragmented packet holds the whole segment (MTU 1500 and DF: always here).
    if ((read16(packet + 6) & 0x3fff) != 0) return false;
    std::memcpy(segment.flow.bytes.data(), packet + 12, 4);
    std::memcpy(segment.flow.bytes.data() + 16, packet + 16, 4);
    return parseTcp(packet + headerBytes, totalBytes - headerBytes, segment);
  }
  if (version == 6) {
    if (length < 40) return false;
    const size_t payloadBytes = read16(packet + 4);
    if (40 + payloadBytes > length || packet[6] != kTcp) return false;
    std::memcpy(segment.flow.bytes.data(), packet + 8, 32);
    return parseTcp(packet + 40, payloadBytes, segment);
  }
  return false;
}

uint64_t GoodputTracker::deliver(const TcpSegment& segment) {
  // The SYN takes one sequence number; payload on it (fast open) is new.
  const uint32_t first = segment.syn ? segment.sequence + 1 : segment.sequence;
  auto known = flows_.find(segment.flow);
  // A flow seen first in mid-stream counts from there; a SYN that is not a
  // repeat of the flow's own begins a new connection on the same ports.
  if (known == flows_.end() || (segment.syn && first != known->second.first)) {
    if (known == flows_.end() && flows_.size() >= kMaxFlows) flows_.clear();
    Flow& flow = flows_[segment.flow];
    flow.first = first;
    // Unwrapped sequence numbers start at 2^32, so that a retransmission from
    // before the first segment seen still lies above 0.
    flow.highest = (uint64_t{1} << 32) + first + segment.payloadBytes;
    flow.holes.clear();
    return segment.payloadBytes;
  }
  Flow& flow = known->second;
  // The segment's place relative to the highest byte delivered, modulo 2^32.
  const int32_t offset = static_cast<int32_t>(first - static_cast<uint32_t>(flow.highest));
  const uint64_t begin = flow.highest + static_cast<int64_t>(offset);
  const uint64_t end = begin + segment.payloadBytes;
  uint64_t fresh = 0;
  if (end > flow.highest) {
    const uint64_t from = std::max(begin, flow.highest);
    if (begin > flow.highest) {
      if (flow.holes.size() >= kMaxHoles) flow.holes.pop_front();
      flow.holes.push_back({flow.highest, begin});
    }
    fresh += end - from;
    flow.highest = end;
    return fresh + fillHoles(flow, begin, from);
  }
  return fillHoles(flow, begin, end);
}

uint64_t GoodputTracker::fillHoles(Flow& flow, uint64_t begin, uint64_t end) {
  if (begin >= end || flow.holes.empty()) return 0;
  // The first hole that ends after `begin`; the holes are in order and apart,
  // and repairs mostly fill the lowest (a deque drops it in constant time).
  auto hole = std::upper_bound(flow.holes.begin(), flow.holes.end(), begin,
                               [](uint64_t at, const Range& range) { return at < range.end; });
  uint64_t filled = 0;
  while (hole != flow.holes.end() && hole->begin < end) {
    const uint64_t from = std::max(begin, hole->begin);
    const uint64_t to = std::min(end, hole->end);
    filled += to - from;
    if (from > hole->begin && to < hole->end) {
      // The segment lies inside the hole: two holes remain.
      const Range after{to, hole->end};
      hole->end = from;
      flow.holes.insert(hole + 1, after);
      break;
    }
    if (from > hole->begin) {
      hole->end = from;
      ++hole;
    } else if (to < hole->end) {
      hole->begin = to;
      ++hole;
    } else {
      hole = flow.holes.erase(hole);
    }
  }
  return filled;
}

}  // namespace Quarn::LinkEmulator
