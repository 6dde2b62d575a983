// IP packets carrying a TCP segment, built byte by byte as the kernel sends them,
// for the emulator's parsing and counting tests.
#pragma once

#include <cstdint>
#include <vector>

namespace Quarn::LinkEmulator::Testing {

struct SegmentSpec {
  uint32_t sequence = 1000;
  size_t payload = 0;
  bool syn = false;
  uint16_t sourcePort = 40000;
  uint16_t destinationPort = 5201;
  size_t optionBytes = 12;  // timestamps, as Linux sends on every segment
};

inline void put16(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  bytes[at] = static_cast<uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<uint8_t>(value);
}

inline void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  put16(bytes, at, value >> 16);
  put16(bytes, at + 2, value & 0xffff);
}

inline void putTcp(std::vector<uint8_t>& bytes, size_t at, const SegmentSpec& spec) {
  put16(bytes, at, spec.sourcePort);
  put16(bytes, at + 2, spec.destinationPort);
  put32(bytes, at + 4, spec.sequence);
  bytes[at + 12] = static_cast<uint8_t>(((20 + spec.optionBytes) / 4) << 4);
  bytes[at + 13] = spec.syn ? 0x02 : 0x10;
}

// IPv4 from 10.200.0.1 to 10.200.0.2, don't-fragment set.
inline std::vector<uint8_t> ipv4Segment(const SegmentSpec& spec) {
  const size_t tcpBytes = 20 + spec.optionBytes;
  std::vector<uint8_t> bytes(20 + tcpBytes + spec.payload, 0xab);
  bytes[0] = 0x45;
  bytes[1] = 0;
  put16(bytes, 2, static_cast<uint32_t>(bytes.size()));
  put16(bytes, 4, 0);
  put16(bytes, 6, 0x4000);
  bytes[8] = 64;
  bytes[9] = 6;
  put16(bytes, 10, 0);
  put32(bytes, 12, 0x0ac80001);
  put32(bytes, 16, 0x0ac80002);
  putTcp(bytes, 20, spec);
  return bytes;
}

// IPv6 from fd00::1 to fd00::2.
inline std::vector<uint8_t> ipv6Segment(const SegmentSpec& spec) {
  const size_t tcpBytes = 20 + spec.optionBytes;
  std::vector<uint8_t> bytes(40 + tcpBytes + spec.payload, 0xcd);
  put32(bytes, 0, 0x60000000);
  put16(bytes, 4, static_cast<uint32_t>(tcpBytes + spec.payload));
  bytes[6] = 6;
  bytes[7] = 64;
  for (size_t i = 8; i < 40; ++i) bytes[i] = 0;
  bytes[8] = bytes[24] = 0xfd;
  bytes[23] = 1;
  bytes[39] = 2;
  putTcp(bytes, 40, spec);
  return bytes;
}

}  // namespace Quarn::LinkEmulator::Testing
