// What the link carried of TCP: each delivered IP packet is read as far as its
// TCP header, and each flow's highest sequence number delivered so far tells
// new payload (goodput) from retransmissions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

namespace Quarn::LinkEmulator {

// Both addresses (IPv4 in the first 4 bytes of each 16) and both ports, as in the header.
struct FlowKey {
  std::array<uint8_t, 36> bytes{};
  bool operator==(const FlowKey& other) const { return bytes == other.bytes; }
};

struct FlowKeyHash {
  size_t operator()(const FlowKey& key) const;
};

struct TcpSegment {
  FlowKey flow;
  uint32_t sequence = 0;
  uint32_t payloadBytes = 0;
  bool syn = false;
};

// The TCP segment an IPv4 or IPv6 packet carries; false for anything else (other
// protocols, fragments after the first, IPv6 extension headers, truncated or
// inconsistent headers).
bool parseTcpSegment(const uint8_t* packet, size_t length, TcpSegment& segment);

class GoodputTracker {
 public:
  // The payload bytes of `segment` that no earlier segment of its flow
  // delivered: a retransmission of delivered bytes counts 0, the repair of a
  // hole (bytes lost on the way, then sent again) counts when it comes, so
  // that no interval counts more than the link carried. Sequence numbers wrap.
  uint64_t deliver(const TcpSegment& segment);
  size_t flows() const { return flows_.size(); }

  // Holes a flow keeps; past it the lowest is forgotten (its repair then counts 0).
  static constexpr size_t kMaxHoles = 4096;

 private:
  // More flows than any test makes; past it the table starts afresh.
  static constexpr size_t kMaxFlows = 1 << 16;
  // Sequence numbers unwrapped into 64 bits, so that ranges compare plainly.
  struct Range {
    uint64_t begin;
    uint64_t end;
  };
  struct Flow {
    uint32_t first = 0;       // the first payload sequence number (its SYN's + 1)
    uint64_t highest = 0;     // the end of the highest byte delivered
    std::deque<Range> holes;  // below `highest`, not yet delivered, in order
  };
  static uint64_t fillHoles(Flow& flow, uint64_t begin, uint64_t end);

  std::unordered_map<FlowKey, Flow, FlowKeyHash> flows_;
};

}  // namespace Quarn::LinkEmulator
