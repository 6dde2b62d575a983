/*
 * Checks the TCP packet parser and the goodput tracker by building whole IP packets and comparing
 * the results with numbers worked out by hand. The parser tests turn bytes into a TcpSegment or
 * expect a refusal; the tracker tests parse built packets and hand the segments one by one to a
 * GoodputTracker, which returns how many payload bytes are new to the flow. The tracker remembers
 * earlier deliveries, so the order of the steps within a case is part of the test.
 */
#include "Goodput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PacketBuilder.h"

namespace Quarn::LinkEmulator {
namespace {

using Testing::ipv4Segment;
using Testing::ipv6Segment;
using Testing::SegmentSpec;

// The check is not fatal: if the packet is refused, the test is marked as failed but goes on with
// whatever the segment holds.
TcpSegment parsed(const std::vector<uint8_t>& packet) {
  TcpSegment segment;
  EXPECT_TRUE(parseTcpSegment(packet.data(), packet.size(), segment));
  return segment;
}

TEST(ParseTcpSegment, ReadsSequenceAndPayloadOfIpv4AndIpv6) {
  SegmentSpec spec;
  // Close to 2^32, so that the payload runs past the wrap; the parser must still report the number
  // as it stands in the header.
  spec.sequence = 0xfffffff0;
  spec.payload = 1448;
  for (const auto& packet : {ipv4Segment(spec), ipv6Segment(spec)}) {
    const TcpSegment segment = parsed(packet);
    EXPECT_EQ(segment.sequence, 0xfffffff0u);
    EXPECT_EQ(segment.payloadBytes, 1448u);
    EXPECT_FALSE(segment.syn);
  }
  // A bare ACK without options, and a SYN.
  spec.payload = 0;
  // Without options the TCP header is 20 bytes long, so the payload length has to come from the
  // header's own length field and not from a fixed 32.
  spec.optionBytes = 0;
  spec.syn = true;
  EXPECT_EQ(parsed(ipv4Segment(spec)).payloadBytes, 0u);
  EXPECT_TRUE(parsed(ipv4Segment(spec)).syn);
  // The two directions of a connection, and two connections, are different flows.
  SegmentSpec other = spec;
  other.sourcePort = 40001;
  EXPECT_FALSE(parsed(ipv4Segment(spec)).flow == parsed(ipv4Segment(other)).flow);
  EXPECT_FALSE(parsed(ipv4Segment(spec)).flow == parsed(ipv6Segment(spec)).flow);
}

TEST(ParseTcpSegment, RefusesWhatIsNotAWholeTcpSegment) {
  SegmentSpec spec;
  spec.payload = 100;
  const std::vector<uint8_t> good = ipv4Segment(spec);
  struct Case {
    std::string name;
    std::vector<uint8_t> packet;
  };
  std::vector<Case> cases;
  // Each case starts from a fresh copy of the good packet, so the one byte set here is the sole
  // reason for the refusal.
  auto changed = [&](const std::string& name, size_t at, uint8_t value) {
    std::vector<uint8_t> packet = good;
    packet[at] = value;
    cases.push_back({name, packet});
  };
  changed("UDP", 9, 17);
  // The low byte of the fragment offset, in units of 8 bytes: 0xb9 is 185, or 1480 bytes into the
  // datagram, where no TCP header stands.
  changed("a later fragment", 7, 0xb9);
  changed("more fragments follow", 6, 0x20);
  // The low half of the first byte is the header length in 32-bit words: 4 words are 16 bytes. The
  // next case keeps 5 words and changes just the version.
  changed("IP header length below 20", 0, 0x44);
  changed("version 5", 0, 0x55);
  changed("TCP header length below 20", 20 + 12, 0x40);
  // The high byte of the total length: the packet has 152 bytes (20 + 32 + 100), but the field now
  // says 0x7f98, which is 32664.
  changed("total length beyond the bytes read", 2, 0x7f);
  SegmentSpec bare;
  std::vector<uint8_t> longHeader = ipv4Segment(bare);  // 32 bytes of TCP header
  longHeader[20 + 12] = 0xf0;                           // says 60
  cases.push_back({"TCP header longer than the packet", longHeader});
  cases.push_back({"empty", {}});
  std::vector<uint8_t> ipv6 = ipv6Segment(spec);
  ipv6[6] = 0;  // a hop-by-hop extension header first
  cases.push_back({"IPv6 extension header", ipv6});
  ipv6 = ipv6Segment(spec);
  // Leaves the 40-byte IPv6 header and 20 bytes of TCP, while the length field still promises the
  // rest.
  ipv6.resize(60);
  cases.push_back({"IPv6 payload beyond the bytes read", ipv6});
  for (const Case& c : cases) {
    TcpSegment segment;
    EXPECT_FALSE(parseTcpSegment(c.packet.data(), c.packet.size(), segment)) << c.name;
  }
  // Bytes after the IP packet's end (padding) are not payload.
  std::vector<uint8_t> padded = good;
  // The payload must be worked out from the IP length: taken from the buffer's size it would come
  // to 106.
  padded.resize(good.size() + 6, 0);
  EXPECT_EQ(parsed(padded).payloadBytes, 100u);
}

// One step of a case. The last two members have defaults, so a plain data segment needs three
// values and a fourth marks a SYN.
struct Delivery {
  uint32_t sequence;
  uint32_t payload;
  uint64_t counted;  // goodput the tracker must give it
  bool syn = false;
  uint16_t port = 40000;
};

struct TrackerCase {
  std::string name;
  std::vector<Delivery> deliveries;
};

class GoodputTrackerCases : public ::testing::TestWithParam<TrackerCase> {};

// One tracker lives through the whole case, and a wrong count at one step does not stop the later
// ones; the step number tells which delivery failed.
TEST_P(GoodputTrackerCases, CountsNewSequenceSpaceOnly) {
  GoodputTracker tracker;
  int step = 0;
  for (const Delivery& delivery : GetParam().deliveries) {
    SegmentSpec spec;
    spec.sequence = delivery.sequence;
    spec.payload = delivery.payload;
    spec.syn = delivery.syn;
    spec.sourcePort = delivery.port;
    EXPECT_EQ(tracker.deliver(parsed(ipv4Segment(spec))), delivery.counted) << "step " << step;
    ++step;
  }
}

// Ranges below are half open: in PartlyNew 101-1101 is delivered, so 601-1601 adds 500. A SYN
// takes one sequence number, hence data at 101 after a SYN at 100, and at 301 when the SYN carries
// 200 bytes. In the wrap case 0xfffffa01 + 1448 is 0xffffffa9, and 1448 more gives 0x00000551. A
// flow first seen at 5000 counts nothing below that. The names become test names, so they must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Sequences, GoodputTrackerCases,
    ::testing::Values(
        TrackerCase{"InOrder", {{100, 0, 0, true}, {101, 1448, 1448}, {1549, 1448, 1448}}},
        TrackerCase{"RetransmissionCountsNothing",
                    {{100, 0, 0, true}, {101, 1448, 1448}, {1549, 1448, 1448}, {101, 1448, 0}}},
        // Holes: the segments beyond them count when they come, and so do the
        // repairs, whole, in parts, or across the delivered bytes between two holes.
        TrackerCase{"HoleAndRepair",
                    {{100, 0, 0, true},
                     {101, 1000, 1000},
                     {2101, 1000, 1000},
                     {1101, 1000, 1000},
                     {1101, 1000, 0},
                     {3101, 1000, 1000}}},
        TrackerCase{"RepairsInParts",
                    {{100, 0, 0, true},
                     {101, 100, 100},
                     {1101, 100, 100},  // hole 201-1101
                     {401, 100, 100},   // inside it: holes 201-401 and 501-1101
                     {151, 300, 200},   // 151-451: 201-401 new
                     {451, 700, 600},   // 451-1151: 501-1101 new
                     {101, 1100, 0}}},
        TrackerCase{"RepairAcrossTwoHoles",
                    {{100, 0, 0, true},
                     {101, 100, 100},
                     {301, 100, 100},
                     {501, 100, 100},
                     {101, 500, 200}}},
        TrackerCase{"PartlyNew", {{100, 0, 0, true}, {101, 1000, 1000}, {601, 1000, 500}}},
        TrackerCase{"AcrossTheSequenceWrap",
                    {{0xfffffa00, 0, 0, true},
                     {0xfffffa01, 1448, 1448},
                     {0xfffffa01 + 1448, 1448, 1448},  // wraps past 0
                     {0xfffffa01, 1448, 0},
                     {0x00000551 + 1448, 1448, 1448},  // a hole on the far side of 0
                     {0x00000551, 1448, 1448},
                     {0xfffffa01, 4344, 0}}},
        TrackerCase{"PayloadOnTheSyn", {{100, 200, 200, true}, {301, 100, 100}}},
        TrackerCase{"RepeatedSynIsNoNewConnection",
                    {{100, 0, 0, true}, {101, 1000, 1000}, {100, 0, 0, true}, {101, 1000, 0}}},
        TrackerCase{"NewConnectionOnTheSamePorts",
                    {{100, 0, 0, true}, {101, 1000, 1000}, {90000, 0, 0, true}, {90001, 500, 500}}},
        TrackerCase{"FlowsApart",
                    {{100, 0, 0, true, 1},
                     {100, 0, 0, true, 2},
                     {101, 10, 10, false, 1},
                     {101, 10, 10, false, 2},
                     {101, 10, 0, false, 1}}},
        TrackerCase{"FirstSeenMidStream",
                    {{5000, 1448, 1448}, {5000, 1448, 0}, {6448, 8, 8}, {4000, 1000, 0}}}),
    [](const auto& info) { return info.param.name; });

// The list of holes is bounded, and beyond the bound the tracker counts too little rather than
// counting bytes twice.
TEST(GoodputTracker, ForgetsTheLowestHoleWhenAFlowHasTooMany) {
  GoodputTracker tracker;
  SegmentSpec spec;
  spec.syn = true;
  tracker.deliver(parsed(ipv4Segment(spec)));
  spec.syn = false;
  spec.payload = 10;
  // Every other 10-byte segment lost: one hole more per delivery.
  const size_t holes = GoodputTracker::kMaxHoles + 1;
  // Runs one step more than there are holes, since a hole lies between two segments: 1001-1011 and
  // 1021-1031 leave 1011-1021 open.
  for (size_t i = 0; i <= holes; ++i) {
    spec.sequence = 1001 + static_cast<uint32_t>(20 * i);
    // New data beyond the last hole counts in full even once the list has overflowed.
    ASSERT_EQ(tracker.deliver(parsed(ipv4Segment(spec))), 10u);
  }
  // The first hole is forgotten: its repair counts nothing; the second's counts.
  spec.sequence = 1011;
  EXPECT_EQ(tracker.deliver(parsed(ipv4Segment(spec))), 0u);
  spec.sequence = 1031;
  EXPECT_EQ(tracker.deliver(parsed(ipv4Segment(spec))), 10u);
}

}  // namespace
}  // namespace Quarn::LinkEmulator
