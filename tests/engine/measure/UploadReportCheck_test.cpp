#include "engine/measure/UploadReportCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Quarn {
namespace {

constexpr int64_t kMs = 1000;
constexpr int64_t kTick = 16666;              // the monitor's progress interval at 60 a second
constexpr uint64_t kLargestWrite = 1u << 20;  // one write of a connection at most
constexpr uint64_t kMiB = 1u << 20;

Reading count(uint64_t bytes, int64_t elapsed, uint8_t connections = 1, double progress = 0.1) {
  Reading r;
  r.bytes = bytes;
  r.elapsed = elapsed;
  r.connectionCount = connections;
  r.progress = progress;
  return r;
}

void expectVerdict(const ReportVerdict& verdict, const char* refusal) {
  EXPECT_EQ(verdict.refused, refusal != nullptr);
  if (refusal) {
    EXPECT_EQ(verdict.reason, refusal);
  } else {
    EXPECT_EQ(verdict.reason, "");
  }
}

TEST(UploadReportCheckTest, ACountIsHeldToWhatTheClientSentAndTheTimeTheStageRan) {
  struct Case {
    const char* name;
    std::optional<int64_t> age;  // µs the stage has run; none without a clock
    Reading server;
    Reading client;
    uint64_t sent;
    const char* refusal;  // nullptr: it stands
  };
  constexpr uint64_t kSent = 10000000;
  // What one connection may add in a second: three writes, and three progress
  // intervals at the rate sent so far.
  const uint64_t allowed = kSent + 3 * kLargestWrite + kSent * 3 * kTick / 1000000;
  const std::vector<Case> cases = {
      {"what was sent", 1000 * kMs, count(kSent, 1000 * kMs), count(kSent, 1000 * kMs), kSent,
       nullptr},
      {"all the allowance", 1000 * kMs, count(allowed, 1000 * kMs), count(kSent, 1000 * kMs), kSent,
       nullptr},
      {"a byte beyond it", 1000 * kMs, count(allowed + 1, 1000 * kMs), count(kSent, 1000 * kMs),
       kSent, "the server counted 13645709 bytes, more than the client sent (10000000)"},
      // Two writes in progress a connection, and one more.
      {"many connections write at once", 1000 * kMs, count(kSent + 129 * kMiB, 1000 * kMs),
       count(kSent, 1000 * kMs, 64), kSent, nullptr},
      // Early on, three progress intervals at the rate sent so far are much.
      {"a kernel transfer tells its bytes late", 100 * kMs,
       count(kSent + 3 * kLargestWrite + 4000000, 100 * kMs), count(kSent, 100 * kMs), kSent,
       nullptr},
      {"nothing sent, much counted", 1000 * kMs, count(4 * kMiB, 1000 * kMs), count(0, 1000 * kMs),
       0, "the server counted 4194304 bytes, more than the client sent (0)"},
      // Before the client's count runs there is no rate to hold it to.
      {"the client's count not yet running", 1000 * kMs, count(100 * kSent, 1000 * kMs),
       count(0, 0), kSent, nullptr},
      {"a quarter second ahead of the stage", 1000 * kMs, count(kSent, 1250 * kMs),
       count(kSent, 1000 * kMs), kSent, nullptr},
      {"more ahead", 1000 * kMs, count(kSent, 1250 * kMs + 1), count(kSent, 1000 * kMs), kSent,
       "the server reported 1250 ms of upload 1000 ms into the stage"},
      {"a clock that stepped back", -5 * kMs, count(kSent, 300 * kMs), count(kSent, 1000 * kMs),
       kSent, "the server reported 300 ms of upload 0 ms into the stage"},
      {"no clock to hold its time to", std::nullopt, count(kSent, 100000 * kMs),
       count(kSent, 1000 * kMs), kSent, nullptr},
  };
  const UploadReportCheck check(kTick, kLargestWrite);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectVerdict(check.checkCount(c.age, c.server, c.client, c.sent), c.refusal);
  }
}

// An upload of `connections` at 25 MB/s for 10 s with 1 MB in flight, whose
// windows share twice that, and whose server reports `share` of what arrived
// 50 ms before, at each monitor tick; `repeat` after the first second: the same
// report again and again.
struct Watched {
  const char* name;
  size_t connections;
  double share;
  bool repeat;
  const char* refusal;
};

ReportVerdict watchUpload(const Watched& w) {
  constexpr double kRate = 25e6;
  const auto window = static_cast<int64_t>(2 * kMiB / w.connections);
  const uint64_t unreadRoom = w.connections * UploadReportFloor::unreadRoom(window);
  UploadReportCheck check(kTick, kLargestWrite);
  Reading report;
  for (int64_t t = kTick; t <= 10000 * kMs; t += kTick) {
    const auto acknowledged = static_cast<uint64_t>(kRate * static_cast<double>(t) / 1e6);
    const auto arrived = static_cast<uint64_t>(
        kRate * static_cast<double>(std::max<int64_t>(t - 50 * kMs, 0)) / 1e6);
    if (!w.repeat || t < 1000 * kMs) {
      report = count(static_cast<uint64_t>(w.share * static_cast<double>(arrived)), t);
    }
    const ReportVerdict verdict = check.watch({t, acknowledged, 1000000, unreadRoom}, report);
    if (verdict.refused) return verdict;
  }
  return ReportVerdict::stands();
}

TEST(UploadReportCheckTest, EachFreshReportIsHeldToTheAcknowledgementsBeforeIt) {
  std::vector<Watched> cases;
  for (size_t n : {1, 8, 64, 255}) {
    cases.push_back({"what arrived", n, 1.0, false, nullptr});
    cases.push_back({"half of it", n, 0.5, false, "while its acknowledgements show at least"});
    cases.push_back(
        {"a quarter of it", n, 0.25, false, "while its acknowledgements show at least"});
  }
  // A report is judged once, when it arrives: a stream that repeats its last
  // report is left to the check of the end.
  cases.push_back({"one true report over and over", 1, 1.0, true, nullptr});
  for (const Watched& w : cases) {
    SCOPED_TRACE(std::string(w.name) + " at " + std::to_string(w.connections));
    const ReportVerdict verdict = watchUpload(w);
    EXPECT_EQ(verdict.refused, w.refusal != nullptr);
    if (w.refusal) {
      EXPECT_NE(verdict.reason.find(w.refusal), std::string::npos) << verdict.reason;
    }
  }
}

TEST(UploadReportCheckTest, NoDeliveryToHoldItToOrNoReportRefusesNothing) {
  // 25 MB/s acknowledged; a report of one byte would be far too little.
  UploadReportCheck unknown(kTick, kLargestWrite);
  UploadReportCheck silent(kTick, kLargestWrite);
  int64_t t = kTick;
  for (; t <= 2000 * kMs; t += kTick) {
    const UploadDelivery delivery{t, static_cast<uint64_t>(t) * 25, 0, kMiB};
    // No connection's delivery known yet: nothing acknowledged, and no room.
    expectVerdict(unknown.watch({t, 0, 0, 0}, count(1, t)), nullptr);
    // The server has not reported yet.
    expectVerdict(silent.watch(delivery, count(1, t, 1, 0.0)), nullptr);
  }
  // The same report, once a delivery is known and old enough, is judged.
  bool refused = false;
  for (const int64_t end = t + 1000 * kMs; t <= end && !refused; t += kTick) {
    refused = unknown.watch({t, static_cast<uint64_t>(t - 2000 * kMs) * 25, 0, kMiB}, count(1, t))
                  .refused;
  }
  EXPECT_TRUE(refused);
}

TEST(UploadReportCheckTest, TheLastReportCoversTheUpload) {
  struct Case {
    const char* name;
    Reading report;
    int64_t clientElapsed;
    std::optional<UploadDelivery> last;  // the last delivery the monitor saw
    const char* refusal;
  };
  // A second and two progress intervals short of the stage at most.
  const int64_t lag = 1000 * kMs + 2 * kTick;
  // 4 MB in flight at 40 MB acknowledged over 10 s: a second to drain.
  const UploadDelivery queued{10000 * kMs, 40000000, 4000000};
  const std::vector<Case> cases = {
      {"to the end", count(1, 10000 * kMs), 10000 * kMs, std::nullopt, nullptr},
      {"as short as it may be", count(1, 10000 * kMs - lag), 10000 * kMs, std::nullopt, nullptr},
      {"a microsecond shorter", count(1, 10000 * kMs - lag - 1), 10000 * kMs, std::nullopt,
       "the server's last report covers 8966 ms of the 10000 ms upload"},
      {"behind a queue that takes a second to drain", count(1, 10000 * kMs - lag - 1000 * kMs),
       10000 * kMs, queued, nullptr},
      {"further behind it", count(1, 10000 * kMs - lag - 1001 * kMs), 10000 * kMs, queued,
       "the server's last report covers 7965 ms of the 10000 ms upload"},
      {"nothing acknowledged: no drain", count(1, 10000 * kMs - lag - 1), 10000 * kMs,
       UploadDelivery{10000 * kMs, 0, 4000000},
       "the server's last report covers 8966 ms of the 10000 ms upload"},
      {"no report yet", count(1, 0, 1, 0.0), 10000 * kMs, std::nullopt, nullptr},
      {"no client count", count(1, 0), 0, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadReportCheck check(kTick, kLargestWrite);
    // The report the monitor saw with the last delivery is the one judged at the end.
    if (c.last) {
      ASSERT_FALSE(check.watch(*c.last, c.report).refused);
    }
    expectVerdict(check.checkCoverage(c.report, c.clientElapsed), c.refusal);
  }
}

TEST(UploadReportCheckTest, AServerThatCountedNothingCannotLead) {
  struct Case {
    const char* name;
    uint32_t measureMethod;  // of the combined reading
    uint64_t bytes;
    std::optional<uint64_t> alternateBytes;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"beside a client that counted", Config::kMeasureMethodServer, 0, 5000, true},
      {"with bytes of its own", Config::kMeasureMethodServer, 1, 5000, false},
      {"beside a client that counted nothing either", Config::kMeasureMethodServer, 0, 0, false},
      {"alone", Config::kMeasureMethodServer, 0, std::nullopt, false},
      {"behind the client", Config::kMeasureMethodClient, 0, 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reading combined = count(c.bytes, 1000 * kMs);
    combined.measureMethod = c.measureMethod;
    if (c.alternateBytes) combined.setAlternate(count(*c.alternateBytes, 1000 * kMs));
    expectVerdict(UploadReportCheck::checkFinalCount(combined),
                  c.refused ? "the server counted no bytes" : nullptr);
  }
}

TEST(UploadReportCheckTest, TheFirstRefusalIsTheStagesVerdict) {
  UploadReportCheck check(kTick, kLargestWrite);
  EXPECT_FALSE(check.refused());
  EXPECT_TRUE(check.refuse("the stream broke"));
  EXPECT_TRUE(check.refused());
  EXPECT_FALSE(check.refuse("another reason"));
  // Every check now answers with the first reason, however true its values.
  const Reading fine = count(1000, 1000 * kMs);
  expectVerdict(check.checkCount(1000 * kMs, fine, fine, 1000), "the stream broke");
  expectVerdict(check.watch({kTick, 1000, 0, 0}, fine), "the stream broke");
  expectVerdict(check.checkCoverage(fine, 1000 * kMs), "the stream broke");
}

}  // namespace
}  // namespace Quarn
