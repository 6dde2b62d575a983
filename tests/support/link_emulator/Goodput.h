// What the link carried of TCP: each delivered IP packet is read as far as its
// TCP header, and each flow's highest sequence number delivered so far tells
// new payload (goodput) from retransmissions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
  // How far `segment` moves its flow's highest delivered sequence number: the
  // bytes of new sequence space. A segment beyond a hole counts the hole too
  // and the repair counts 0, so that a flow's sum is the sequence space it
  // delivered, whatever was lost on the way; a segment wholly at or before the
  // highest sequence (a retransmission) counts 0. Sequence numbers wrap.
  uint64_t deliver(const TcpSegment& segment);
  size_t flows() const { return flows_.size(); }

 private:
  // More flows than any test makes; past it the table starts afresh.
  static constexpr size_t kMaxFlows = 1 << 16;
  struct Flow {
    uint32_t first;  // the first payload sequence number (its SYN's + 1)
    uint32_t next;   // the first sequence number not yet delivered
  };
  std::unordered_map<FlowKey, Flow, FlowKeyHash> flows_;
};

}  // namespace Quarn::LinkEmulator
