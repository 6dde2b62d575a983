#include "engine/measure/UploadReportFloor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Quarn {
namespace {

constexpr int64_t kMs = 1000;
constexpr int64_t kTick = 16666;                   // the monitor's progress interval
constexpr int64_t kSlack = 250 * kMs + 2 * kTick;  // as the threaded stage holds reports
constexpr double kMB = 1e6;

// An upload of `connections` at `rate` bytes per second for 10 s, with
// `queued` in flight in all; the server's reports reach the client
// `behind` after what they count arrived, and count `share` of it.
struct Upload {
  const char* name;
  size_t connections;
  double rate;
  double queued;
  int64_t behind;  // µs
  double share;
  bool refused;
};

// When the first report was refused, in µs of the stage; -1: never.
int64_t firstRefusal(const Upload& u) {
  UploadReportFloor floor(kSlack);
  for (int64_t t = kTick; t <= 10000 * kMs; t += kTick) {
    const double acknowledged = u.rate * static_cast<double>(t) / 1e6;
    const double arrived = u.rate * static_cast<double>(std::max<int64_t>(t - u.behind, 0)) / 1e6;
    const auto report = static_cast<uint64_t>(u.share * arrived);
    const std::optional<uint64_t> least = floor.least(u.connections);
    if (least && report < *least) return t;
    floor.add({t, static_cast<uint64_t>(acknowledged), static_cast<uint64_t>(u.queued)});
  }
  return -1;
}

TEST(UploadReportFloorTest, HoldsAtEveryConnectionCount) {
  std::vector<Upload> cases;
  for (size_t n : {1, 8, 64, 255}) {
    const std::string count = std::to_string(n) + " connections";
    // 200 Mbit/s with 1 MB in flight; reports 50 ms behind.
    cases.push_back({"what arrived", n, 25 * kMB, 1 * kMB, 50 * kMs, 1.0, false});
    cases.push_back({"half of it", n, 25 * kMB, 1 * kMB, 50 * kMs, 0.5, true});
    cases.push_back({"a quarter of it", n, 25 * kMB, 1 * kMB, 50 * kMs, 0.25, true});
    // A slow long path with scaling: 100 Mbit/s and 100-ms round trips, two
    // bandwidth-delay products in flight; a report waits behind them too.
    cases.push_back(
        {"a slow long path's reports", n, 12.5 * kMB, 2.5 * kMB, 250 * kMs, 1.0, false});
    // A server that reads what arrived up to 400 ms late.
    cases.push_back({"a server that reads behind", n, 25 * kMB, 1 * kMB, 650 * kMs, 1.0, false});
  }
  // A fixed allowance per connection went blind here: 512 MiB at 64.
  cases.push_back({"half of a fast upload", 64, 125 * kMB, 8 * kMB, 20 * kMs, 0.5, true});
  // One that falls two seconds behind counts less than arrived: its count is
  // not the upload's.
  cases.push_back({"a server two seconds behind", 8, 25 * kMB, 1 * kMB, 2000 * kMs, 1.0, true});
  for (const Upload& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.connections) + " connections");
    const int64_t refused = firstRefusal(c);
    if (c.refused) {
      // Early enough in a 10-s stage.
      EXPECT_GE(refused, 0);
      EXPECT_LE(refused, 4000 * kMs);
    } else {
      EXPECT_EQ(refused, -1);
    }
  }
}

TEST(UploadReportFloorTest, NoBoundWithoutAnOldEnoughSample) {
  UploadReportFloor floor(kSlack);
  EXPECT_FALSE(floor.least(1));
  EXPECT_FALSE(floor.latest());
  // Samples over less than the slack and the reading lag: nothing to hold a report to.
  for (int64_t t = kTick; t < kSlack + UploadReportFloor::kReadingLagMicros; t += kTick) {
    floor.add({t, static_cast<uint64_t>(t) * 100, 0});
    EXPECT_FALSE(floor.least(1)) << t;
  }
  floor.add({kSlack + UploadReportFloor::kReadingLagMicros + kTick, 1u << 30, 0});
  // The oldest sample counted nothing beyond the window a connection may leave unread.
  EXPECT_FALSE(floor.least(1));
  EXPECT_FALSE(floor.least(0));
  ASSERT_TRUE(floor.latest());
  EXPECT_EQ(floor.latest()->acknowledged, 1u << 30);
}

}  // namespace
}  // namespace Quarn
