#include "engine/measure/UploadReportFloor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace Quarn {
namespace {

constexpr int64_t kMs = 1000;
constexpr int64_t kTick = 16666;                   // the monitor's progress interval
constexpr int64_t kSlack = 250 * kMs + 2 * kTick;  // as the threaded stage holds reports
constexpr double kMB = 1e6;

// An upload of `connections` at `rate` bytes per second for 10 s, with
// `inFlight` on its way in all, whose server advertised receive windows of
// `window` on each connection. The server reads what arrived `readsBehind`
// late (what waits unread fits its windows), or stops reading on each
// connection after `readsAtMost`; its reports reach the client 50 ms after it
// made them, and count `share` of what it read.
struct Upload {
  const char* name;
  size_t connections;
  double rate;
  double inFlight;
  double window;
  int64_t readsBehind;  // µs
  double readsAtMost;   // per connection; 0: no end
  double share;
  bool refused;
};

// When the first report was refused, in µs of the stage; -1: never.
int64_t firstRefusal(const Upload& u) {
  const auto n = static_cast<double>(u.connections);
  UploadReportFloor floor(kSlack);
  for (int64_t t = kTick; t <= 10000 * kMs; t += kTick) {
    const auto at = [&](int64_t micros) {
      return u.rate * static_cast<double>(std::max<int64_t>(micros, 0)) / 1e6;
    };
    double read = at(t - 50 * kMs - u.readsBehind);
    double acknowledged = at(t);
    if (u.readsAtMost > 0) {
      // A stalled reader: its windows fill, then nothing more is acknowledged.
      read = std::min(read, n * u.readsAtMost);
      acknowledged = std::min(acknowledged, n * (u.readsAtMost + u.window));
    }
    const auto report = static_cast<uint64_t>(u.share * read);
    const std::optional<uint64_t> least = floor.least();
    if (least && report < *least) return t;
    floor.add({t, static_cast<uint64_t>(acknowledged), static_cast<uint64_t>(u.inFlight),
               u.connections * UploadReportFloor::unreadRoom(static_cast<int64_t>(u.window))});
  }
  return -1;
}

TEST(UploadReportFloorTest, HoldsAtEveryConnectionCount) {
  std::vector<Upload> cases;
  for (size_t n : {1, 8, 64, 255}) {
    const double count = static_cast<double>(n);
    // 200 Mbit/s over 50-ms round trips: windows of twice each connection's
    // share of the bandwidth-delay product, 1 MB in flight.
    const double window = std::max(2 * 1.25 * kMB / count, 65536.0);
    cases.push_back({"what arrived", n, 25 * kMB, 1 * kMB, window, 0, 0, 1.0, false});
    cases.push_back({"half of it", n, 25 * kMB, 1 * kMB, window, 0, 0, 0.5, true});
    cases.push_back({"a quarter of it", n, 25 * kMB, 1 * kMB, window, 0, 0, 0.25, true});
    // A slow long path with scaling: 100 Mbit/s and 100-ms round trips, two
    // bandwidth-delay products in flight; a report waits behind them too.
    cases.push_back({"a slow long path's reports", n, 12.5 * kMB, 2.5 * kMB,
                     std::max(2 * 1.25 * kMB / count, 65536.0), 200 * kMs, 0, 1.0, false});
    // A server that reads what arrived 400 ms late, its buffers grown to hold it.
    cases.push_back({"a server that reads behind", n, 25 * kMB, 1 * kMB, 10 * kMB / count,
                     400 * kMs, 0, 1.0, false});
    // A server that stops reading after 1 MB a connection, its windows full.
    cases.push_back(
        {"a server that stops reading", n, 25 * kMB, 0, 3 * kMB, 0, 1 * kMB, 1.0, false});
  }
  // A fixed allowance per connection went blind here: 512 MiB at 64.
  cases.push_back(
      {"half of a fast upload", 64, 125 * kMB, 8 * kMB, 2 * 6.25 * kMB / 64, 0, 0, 0.5, true});
  for (const Upload& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.connections) + " connections");
    const int64_t refused = firstRefusal(c);
    if (c.refused) {
      // Within the first half of a 10-s stage.
      EXPECT_GE(refused, 0);
      EXPECT_LE(refused, 5000 * kMs);
    } else {
      EXPECT_EQ(refused, -1);
    }
  }
}

TEST(UploadReportFloorTest, NoBoundWithoutAnOldEnoughSample) {
  UploadReportFloor floor(kSlack);
  EXPECT_FALSE(floor.least());
  EXPECT_FALSE(floor.latest());
  // Samples over less than the slack: nothing to hold a report to.
  for (int64_t t = kTick; t < kSlack; t += kTick) {
    floor.add({t, static_cast<uint64_t>(t), 0, 65536});
    EXPECT_FALSE(floor.least()) << t;
  }
  floor.add({kSlack + kTick, 1u << 30, 0, 65536});
  // The oldest sample counted nothing beyond what the windows may hold unread.
  EXPECT_FALSE(floor.least());
  ASSERT_TRUE(floor.latest());
  EXPECT_EQ(floor.latest()->acknowledged, 1u << 30);
  floor.add({kSlack + 2 * kTick, 1u << 30, 1000, 65536});
  floor.add({2 * kSlack + 3 * kTick, 1u << 31, 1000, 65536});
  ASSERT_TRUE(floor.least());
  EXPECT_EQ(*floor.least(), (1u << 30) - 1000 - 65536);
  // A connection's room: twice its largest window and a small one; 8 MiB
  // where its socket cannot tell.
  EXPECT_EQ(UploadReportFloor::unreadRoom(1 << 20), (2u << 20) + (64u << 10));
  EXPECT_EQ(UploadReportFloor::unreadRoom(-1), 8u << 20);
}

// A server's receive buffer of `buffer` bytes on one connection, looked at
// every monitor tick while the client sends up to `perLook` a tick, within the
// window. The server reads up to `readShare` of that a tick of what waits
// (or, busy with many connections, all that waits every `readEvery` looks),
// until it has read `readsUntil` (0: no end), and again from look `resumesAt`
// (0: never). Linux offers half the free room (a byte takes about two of
// the buffer), never takes back an edge it offered, and its rounding moves
// the edge up to 127 bytes an acknowledgement (one per two 1448-byte segments).
struct Receiver {
  const char* name;
  double buffer;
  double perLook;
  double readShare;
  int readEvery;
  double readsUntil;
  int resumesAt;
  bool windowKnown;
  bool roomByWindow;  // after the first span the room always comes from the windows
};

TEST(PeerReceiveBufferTest, TheRoomHoldsWhatTheServerLeftUnread) {
  const std::vector<Receiver> cases = {
      {"a server that reads all", 4 * kMB, 1 * kMB, 1.0, 1, 0, 0, true, true},
      {"a slow path's server", 256e3, 4e3, 1.0, 1, 0, 0, true, true},
      {"a server that reads six tenths", 4 * kMB, 1 * kMB, 0.6, 1, 0, 0, true, true},
      {"a busy server that reads in bursts", 190e3, 1 * kMB, 1.0, 14, 0, 0, true, true},
      {"a server that stops before the first look", 4 * kMB, 1 * kMB, 1.0, 1, 0.5 * kMB, 0, true,
       false},
      {"a server that stops after a second", 4 * kMB, 1 * kMB, 1.0, 1, 60 * kMB, 0, true, false},
      {"a server that stops and reads again", 4 * kMB, 1 * kMB, 1.0, 1, 60 * kMB, 200, true, false},
      {"a socket that cannot tell", 4 * kMB, 1 * kMB, 1.0, 1, 0, 0, false, false},
  };
  for (const Receiver& c : cases) {
    SCOPED_TRACE(c.name);
    PeerReceiveBuffer peer;
    double acknowledged = 0, read = 0, edge = c.buffer / 2;
    bool everByWindow = false, alwaysByWindow = true;
    for (int look = 0; look < 600; ++look) {
      // What arrived since the last look; the server reads before the look.
      const double sent = std::min(c.perLook, edge - acknowledged);
      acknowledged += sent;
      double most = look % c.readEvery == 0 ? c.readShare * c.perLook * c.readEvery : 0;
      if (c.readsUntil > 0 && (c.resumesAt == 0 || look < c.resumesAt)) {
        most = std::min(most, std::max(0.0, c.readsUntil - read));
      }
      read += std::min(most, acknowledged - read);
      const double unread = acknowledged - read;
      // Each byte unread takes two of the buffer: the half it does not offer.
      edge =
          std::max(edge + 127 * std::ceil(sent / 2896), acknowledged + (c.buffer - 2 * unread) / 2);
      peer.look(look * kTick, static_cast<uint64_t>(acknowledged),
                c.windowKnown ? static_cast<int64_t>(edge - acknowledged) : -1);
      const uint64_t room = peer.unreadRoom();
      ASSERT_GE(static_cast<double>(room), unread) << "look " << look;
      if (look * kTick > PeerReceiveBuffer::kReadingSpanMicros) {
        const bool byWindow = room < UploadReportFloor::kUnknownWindow;
        everByWindow = everByWindow || byWindow;
        alwaysByWindow = alwaysByWindow && byWindow;
      }
    }
    EXPECT_EQ(alwaysByWindow, c.roomByWindow);
    // A server that reads again shows its windows again.
    if (c.resumesAt > 0) {
      EXPECT_TRUE(everByWindow);
    }
  }
}
}  // namespace
}  // namespace Quarn
