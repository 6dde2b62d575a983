#include "engine/measure/ThroughputCalculator.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "engine/config/Engine.h"
#include "platform/posix/Threads.h"
#include "support/platform/FakeClock.h"
#include "support/platform/LockOrderRecorder.h"
#include "support/platform/ManualThreadFactory.h"

namespace Quarn {
namespace {

// getStartTime() gives 0 for a calculator whose start was cleared, so a real start has to lie
// above 0. The base also leaves room for setTotals() to move a start back before it.
constexpr uint64_t kBase = 1000 * 1000000ull;  // the suite clock never reads 0 here
constexpr uint64_t kSecond = 1000000;

// The case tables fill this by position, so the order of the fields matters. The defaults describe
// a 15 s stage on one connection; a byte maximum of 0 means no byte limit.
struct StageShape {
  uint64_t maxBytesPerConnection = 0;
  uint64_t durationSeconds = 15;
  uint64_t minDurationSeconds = 0;
  uint8_t connections = 1;
  uint32_t mode = SuiteClock::kMonotonic;
  bool stableStop = false;
};

class ThroughputCalculatorTest : public ::testing::Test {
 protected:
  // Puts both clocks back to the base, so every case in a loop begins at the same time. Call at()
  // after this, since an earlier setting would be lost.
  std::shared_ptr<ThroughputCalculator> make(const StageShape& s) {
    Config::StableStop settings;
    settings.isEnabled = s.stableStop;
    settings.isReportEnabled = false;
    stableStop_ = std::make_shared<StableStop>(settings);
    clock_->setMonotonic(kBase);
    clock_->setWall(kBase);
    return std::make_shared<ThroughputCalculator>(
        threads_, std::make_shared<SuiteClock>(s.mode, clock_), stableStop_,
        s.maxBytesPerConnection, s.durationSeconds, s.minDurationSeconds, s.connections,
        StageType::Download, Config::kMeasureMethodClient);
  }
  // Moves the suite clock to `micros` after the base.
  void at(uint64_t micros) {
    clock_->setMonotonic(kBase + micros);
    clock_->setWall(kBase + micros);
  }
  // Starts `calc` at the base time.
  ThroughputUpdate start(ThroughputCalculator& calc) {
    at(0);
    // The first call drops its bytes, so it is made with 0 and everything a test adds afterwards
    // counts in full.
    return calc.addBytes(0);
  }

  std::shared_ptr<Testing::FakeClock> clock_ = std::make_shared<Testing::FakeClock>();
  std::shared_ptr<Testing::ManualThreadFactory> threads_ =
      std::make_shared<Testing::ManualThreadFactory>();
  std::shared_ptr<StableStop> stableStop_;
};

TEST_F(ThroughputCalculatorTest, FirstBytesOnlyStartTheClock) {
  auto calc = make({});
  EXPECT_FALSE(calc->hasStarted());
  at(0);
  const ThroughputUpdate first = calc->addBytes(1000);
  EXPECT_FALSE(first.counted);
  EXPECT_EQ(first.reading.bytes, 0u);
  EXPECT_TRUE(calc->hasStarted());
  EXPECT_EQ(calc->getStartTime(), static_cast<int64_t>(kBase));

  at(2 * kSecond);
  const ThroughputUpdate second = calc->addBytes(4000);
  EXPECT_TRUE(second.counted);
  EXPECT_EQ(second.notice, nullptr);
  EXPECT_EQ(second.reading.bytes, 4000u);
  EXPECT_EQ(second.reading.elapsed, static_cast<int64_t>(2 * kSecond));
  // 4000 bytes over 2 s. Had the first 1000 bytes been counted, this would be 2500.
  EXPECT_EQ(second.reading.bandwidth, 2000);
  EXPECT_EQ(second.reading.averageBandwidth, 2000);
  EXPECT_EQ(second.reading.stageType, StageType::Download);
  EXPECT_EQ(second.reading.measureMethod, 1u);
}

// What the connections carried but have not counted yet counts in each sample
// (and so in the rates between samples), not in the stage's own bytes.
TEST_F(ThroughputCalculatorTest, SamplesAddWhatIsCarriedButNotCountedYet) {
  auto calc = make({0, 10, 0, 1});
  uint64_t uncounted = 0;
  calc->setUncountedSource([&uncounted] { return uncounted; });
  start(*calc);
  for (uint64_t second = 1; second <= 10; ++second) {
    // 1000 bytes arrive each second; every other second half of them wait
    // uncounted, and come with the next second's count.
    const bool odd = second % 2 == 1;
    uncounted = odd ? 500 : 0;
    at(second * kSecond);
    calc->addBytes(odd ? 500 : 1500);
  }
  const Reading r = calc->getReading();
  ASSERT_TRUE(r.isFinal());
  EXPECT_EQ(r.bytes, 10000u);
  ASSERT_FALSE(r.samples.empty());
  for (const ThroughputSample& s : r.samples) {
    SCOPED_TRACE(s.elapsed);
    EXPECT_EQ(s.bytes, static_cast<uint64_t>(s.elapsed / 1000));
    EXPECT_EQ(s.rate, 1000);
  }
}

TEST_F(ThroughputCalculatorTest, ProgressByTimeAndByBytes) {
  struct Case {
    const char* name;
    StageShape shape;
    uint64_t bytes;
    uint64_t micros;
    double progress;
  };
  // Progress is the larger of the time share and the byte share, where the byte limit is the
  // maximum per connection times the connections. In the fourth case 2000 of 2000 bytes are there,
  // but only 2 of the 5 minimum seconds, so progress is 2 / 5 = 0.4. In the sixth 1500 / 2000 =
  // 0.75 beats 6 / 15.
  const Case cases[] = {
      {"half the duration", {0, 15, 0, 1}, 100, 7500000, 0.5},
      {"duration reached", {0, 15, 0, 1}, 100, 15 * kSecond, 1.0},
      {"past the duration", {0, 15, 0, 1}, 100, 20 * kSecond, 1.0},
      {"byte limit held back by the minimum", {1000, 15, 5, 2}, 2000, 2 * kSecond, 0.4},
      {"byte limit after the minimum", {1000, 15, 5, 2}, 2000, 6 * kSecond, 1.0},
      {"bytes ahead of time", {1000, 15, 5, 2}, 1500, 6 * kSecond, 0.75},
      {"time ahead of bytes", {1000, 10, 0, 2}, 200, 6 * kSecond, 0.6},
      {"byte limit without a minimum", {1000, 15, 0, 1}, 1000, 1 * kSecond, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto calc = make(c.shape);
    start(*calc);
    at(c.micros);
    calc->addBytes(c.bytes);
    EXPECT_DOUBLE_EQ(calc->getProgress(), c.progress);
    EXPECT_EQ(calc->isComplete(), c.progress >= 1.0);
    EXPECT_EQ(calc->getReading().isFinal(), c.progress >= 1.0);
  }
}

TEST_F(ThroughputCalculatorTest, NoTimeElapsedGivesZeroRates) {
  auto calc = make({});
  start(*calc);
  // The clock has not moved since the start, so a rate would divide by zero. The bytes still
  // count, and the rates stay 0, also after finish().
  const ThroughputUpdate same = calc->addBytes(123456);
  EXPECT_TRUE(same.counted);
  EXPECT_EQ(same.reading.elapsed, 0);
  EXPECT_EQ(same.reading.bandwidth, 0);
  EXPECT_EQ(same.reading.averageBandwidth, 0);
  EXPECT_DOUBLE_EQ(same.reading.progress, 0.0);
  calc->finish();
  EXPECT_EQ(calc->getReading().bandwidth, 0);
}

TEST_F(ThroughputCalculatorTest, ClockRegressionGivesOneNoticeAndNoNegativeResults) {
  struct Case {
    uint32_t mode;
    const char* clockText;
  };
  const Case cases[] = {{SuiteClock::kMonotonic, "get_clock:monotonic"},
                        {SuiteClock::kWallClock, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    StageShape shape;
    shape.mode = c.mode;
    auto calc = make(shape);
    at(10 * kSecond);
    calc->addBytes(0);
    at(11 * kSecond);
    calc->addBytes(1000);

    // The clock now stands 1 s before the start at 10 s, not merely before the last update at 11
    // s, so the elapsed time would be negative.
    at(9 * kSecond);
    const ThroughputUpdate back = calc->addBytes(1000);
    ASSERT_NE(back.notice, nullptr);
    EXPECT_EQ(back.notice->previousTime, kBase + 11 * kSecond);
    EXPECT_EQ(back.notice->newTime, kBase + 9 * kSecond);
    EXPECT_EQ(back.notice->clockMode, c.mode);
    EXPECT_EQ(back.notice->clockText, c.clockText);
    // Before the start: no rate from a negative time, no negative progress.
    EXPECT_EQ(back.reading.bandwidth, 0);
    EXPECT_EQ(back.reading.averageBandwidth, 0);
    EXPECT_DOUBLE_EQ(back.reading.progress, 0.0);

    // A second step back is no longer reported, and neither is the clock moving forward again: one
    // notice per calculator.
    at(8 * kSecond);
    EXPECT_EQ(calc->addBytes(1000).notice, nullptr);
    at(12 * kSecond);
    EXPECT_EQ(calc->addBytes(1000).notice, nullptr);
  }
}

// A 16 s stage sampled 16 times: one sample per second at exactly k/16 progress,
// so each second's rate can be chosen and the estimates worked out by hand.
class SampledStageTest : public ThroughputCalculatorTest {
 protected:
  std::shared_ptr<ThroughputCalculator> run(const std::vector<uint64_t>& ratePerSecond,
                                            bool useWindow) {
    StageShape shape;
    // Sixteenths are exact in binary floating point, so a sample that falls right on a limit is
    // not lost to rounding.
    shape.durationSeconds = 16;
    auto calc = make(shape);
    calc->setWindowCount(16);
    // Selects the high estimate that bandwidth may be blended with: the peak window when true, the
    // trimmed rate when false.
    calc->setAuxFlag(useWindow);
    start(*calc);
    for (size_t k = 0; k < ratePerSecond.size(); ++k) {
      at((k + 1) * kSecond);
      calc->addBytes(ratePerSecond[k]);
    }
    return calc;
  }
};

TEST_F(SampledStageTest, ThreeSamplesGiveTheOverallRateAndNoCompanions) {
  auto calc = run({10, 20, 30}, false);
  const Reading r = calc->getReading();
  EXPECT_EQ(r.sampleCount, 3u);
  EXPECT_TRUE(r.samples.empty());  // only a final reading carries them
  // 60 bytes over 3 s. With so few samples the trimmed and window rates stay 0.
  EXPECT_EQ(r.bandwidth, 20);
  EXPECT_EQ(r.trimmedBandwidth, 0);
  EXPECT_EQ(r.windowBandwidth, 0);
}

TEST_F(SampledStageTest, TrimmedRateDropsTheTwoFastestAndAveragesTwoThirds) {
  // Rates 10..100: drop 100 and 90, average the next six: (80 + ... + 30) / 6 = 55.
  // Peak window: the best span of at least half the stage is seconds 2..10, 520 / 8.
  // Blended: progress 0.625 > 0.5, so the recent rate since the third sample, 490 / 7.
  auto calc = run({10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, false);
  const Reading r = calc->getReading();
  EXPECT_EQ(r.sampleCount, 10u);
  EXPECT_EQ(r.trimmedBandwidth, 55);
  EXPECT_EQ(r.windowBandwidth, 65);
  // Trimmed rate and peak window both lie below the recent 70, so neither is blended into the
  // bandwidth.
  EXPECT_EQ(r.bandwidth, 70);
  EXPECT_EQ(r.averageBandwidth, 55);
}

TEST_F(SampledStageTest, HighEstimateBlendsInByProgress) {
  // Fast for eight seconds, then slow: recent (520 / 7 = 74) falls below both the
  // trimmed rate (100) and the peak window (710 / 8 = 88).
  const std::vector<uint64_t> rates = {100, 100, 100, 100, 100, 100, 100, 100, 10, 10};
  struct Case {
    bool useWindow;
    int64_t bandwidth;
  };
  const Case cases[] = {
      {false, 90},  // trunc(0.625 * 100 + 0.375 * 74)
      {true, 82},   // trunc(0.625 * 88 + 0.375 * 74)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.useWindow);
    const Reading r = run(rates, c.useWindow)->getReading();
    EXPECT_EQ(r.trimmedBandwidth, 100);
    // The window runs between samples and so cannot begin at the start of the stage. The best one
    // goes from the first sample at 1 s to 9 s, 700 + 10 bytes over 8 s; from 0 to 8 s it would
    // have been 100.
    EXPECT_EQ(r.windowBandwidth, 88);
    EXPECT_EQ(r.bandwidth, c.bandwidth);
  }
}

TEST_F(ThroughputCalculatorTest, BlendMovesFromOverallToRecentByHalfway) {
  // A 100 s stage, samples every 5 s. At 25 s: overall 20000 / 25 = 800, recent since
  // the third sample (10000 bytes at 15 s) 10000 / 10 = 1000, blend at 0.25 = 900.
  StageShape shape;
  shape.durationSeconds = 100;
  auto calc = make(shape);
  start(*calc);
  // These are running totals, while addBytes() expects increments, so the loop passes the
  // differences 2000, 4000, 4000, 5000 and 5000.
  const uint64_t totals[] = {2000, 6000, 10000, 15000, 20000};
  uint64_t previous = 0;
  for (size_t i = 0; i < 5; ++i) {
    at((i + 1) * 5 * kSecond);
    calc->addBytes(totals[i] - previous);
    previous = totals[i];
  }
  Reading r = calc->getReading();
  EXPECT_EQ(r.sampleCount, 5u);
  EXPECT_EQ(r.trimmedBandwidth, 800);  // below the blend, so it does not pull it up
  // Progress 0.25 is half of the way to 0.5, so the overall 800 and the recent 1000 weigh the
  // same.
  EXPECT_EQ(r.bandwidth, 900);

  // Then 1000 bytes per second to 60 s: past halfway the estimate is the recent rate
  // (45000 / 45), not the overall 55000 / 60.
  for (int t = 30; t <= 60; t += 5) {
    at(static_cast<uint64_t>(t) * kSecond);
    calc->addBytes(5000);
  }
  r = calc->getReading();
  EXPECT_EQ(r.bytes, 55000u);
  EXPECT_EQ(r.bandwidth, 1000);
  // 55000 / 60 is 916.67, cut to a whole number.
  EXPECT_EQ(r.averageBandwidth, 916);
}

TEST_F(ThroughputCalculatorTest, SamplingIsSpacedAndLimited) {
  auto calc = make({});
  start(*calc);
  // The loop includes the 15 s mark, because only a final reading carries the samples checked
  // below. It makes 300 updates, of which at most 20 may be kept.
  for (uint64_t t = 50000; t <= 15 * kSecond; t += 50000) {
    at(t);
    calc->addBytes(10000);
  }
  const Reading r = calc->getReading();
  ASSERT_TRUE(r.isFinal());
  ASSERT_EQ(r.samples.size(), r.sampleCount);
  EXPECT_GE(r.samples.size(), 18u);
  EXPECT_LE(r.samples.size(), 20u);
  int64_t previousElapsed = 0;
  for (const auto& s : r.samples) {
    // The gap has to exceed 4% of the stage, which is 0.6 s for 15 s.
    EXPECT_GT(s.elapsed - previousElapsed, static_cast<int64_t>(0.04 * 15 * kSecond));
    EXPECT_EQ(s.time, kBase + static_cast<uint64_t>(s.elapsed));
    // 10000 bytes every 0.05 s is 200000 per second in whichever span a sample covers.
    EXPECT_EQ(s.rate, 200000);
    previousElapsed = s.elapsed;
  }
  EXPECT_EQ(r.bandwidth, 200000);
}

TEST_F(ThroughputCalculatorTest, StableRateFreezesASnapshotAndMakesTheReadingFinal) {
  StageShape shape;
  shape.durationSeconds = 30;
  shape.stableStop = true;
  auto calc = make(shape);
  start(*calc);
  uint64_t t = 0;
  Reading r;
  // The 10 s limit ends the loop if the rule never holds. It also lies well inside the 30 s stage,
  // so a final reading can only come from the snapshot and not from progress.
  while (!r.snapshot.set && t < 10 * kSecond) {
    t += 100000;
    at(t);
    r = calc->addBytes(10000).reading;
  }
  ASSERT_TRUE(r.snapshot.set);
  EXPECT_TRUE(r.isFinal());
  EXPECT_LT(r.progress, 1.0);
  EXPECT_EQ(r.snapshot.bytes, static_cast<int64_t>(r.bytes));
  // 10000 bytes per 100 ms.
  EXPECT_EQ(r.snapshot.bandwidth, 100000);
  // The snapshot makes the reading final, so the samples come along although the stage has not
  // ended.
  EXPECT_EQ(r.samples.size(), r.sampleCount);
  // The rule only freezes the snapshot; ending the stage is the runner's call.
  EXPECT_FALSE(calc->isComplete());
  calc->markComplete();
  EXPECT_TRUE(calc->isComplete());
}

TEST_F(ThroughputCalculatorTest, SetTotalsTakesCountsMeasuredElsewhere) {
  auto calc = make({});
  // Without samples, zero totals start the calculator with no bytes.
  at(1 * kSecond);
  calc->setTotals(0, 0);
  EXPECT_TRUE(calc->hasStarted());
  EXPECT_EQ(calc->getReading().bytes, 0u);
  EXPECT_EQ(calc->getStartTime(), static_cast<int64_t>(kBase + 1 * kSecond));

  // The server moved 9000 bytes over the last 4 s: the start moves back to cover them.
  at(3 * kSecond);
  calc->setTotals(9000, 4 * kSecond);
  const Reading r = calc->getReading();
  EXPECT_EQ(r.bytes, 9000u);
  EXPECT_EQ(r.elapsed, static_cast<int64_t>(4 * kSecond));
  EXPECT_EQ(r.averageBandwidth, 2250);
  // The clock reads 3 s and the totals cover 4 s, which puts the start 1 s before the base.
  EXPECT_EQ(calc->getStartTime(), static_cast<int64_t>(kBase - 1 * kSecond));
  ASSERT_EQ(r.sampleCount, 1u);

  // Zero totals with samples clear them and the start, and nothing else.
  calc->setTotals(0, 0);
  EXPECT_FALSE(calc->hasStarted());
  EXPECT_EQ(calc->getStartTime(), 0);
  // The byte count survives the reset, so a cleared start does not mean an empty reading.
  EXPECT_EQ(calc->getReading().bytes, 9000u);
}

TEST_F(ThroughputCalculatorTest, MonitorUpdatesMoveProgressAndPacketsOnlyKeepsTheEstimates) {
  auto calc = make({});
  at(3 * kSecond);
  calc->setTotals(6000, 3 * kSecond);  // started at the base time
  const Reading before = calc->getReading();
  EXPECT_EQ(before.bandwidth, 2000);

  at(6 * kSecond);
  // With the second argument true only progress follows the clock; elapsed time, bytes and rates
  // keep the values of the last full update.
  EXPECT_EQ(calc->update(0, true), nullptr);
  Reading r = calc->getReading();
  EXPECT_DOUBLE_EQ(r.progress, 6.0 / 15.0);
  EXPECT_EQ(r.elapsed, before.elapsed);
  EXPECT_EQ(r.bytes, before.bytes);
  EXPECT_EQ(r.bandwidth, before.bandwidth);

  // A full update with no new bytes: the same total over more time.
  calc->update(0, false);
  r = calc->getReading();
  EXPECT_EQ(r.elapsed, static_cast<int64_t>(6 * kSecond));
  // The same 6000 bytes, now over 6 s instead of 3.
  EXPECT_EQ(r.averageBandwidth, 1000);

  // The monitor's updates watch for a clock that steps back as well: 5 s comes after a reading at
  // 6 s.
  at(5 * kSecond);
  const auto notice = calc->update(0, false);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->previousTime, kBase + 6 * kSecond);
}

TEST_F(ThroughputCalculatorTest, FallingTotalsGiveNoHugeRates) {
  // A 10 s stage, totals of 1000 bytes per second for 8 s, then a smaller total: the
  // byte differences against it are negative, not wrapped to near 2^64.
  StageShape shape;
  shape.durationSeconds = 10;
  auto calc = make(shape);
  calc->setAuxFlag(true);
  for (uint64_t t = 1; t <= 8; ++t) {
    at(t * kSecond);
    calc->setTotals(1000 * t, static_cast<int64_t>(t * kSecond));
  }
  at(9 * kSecond);
  // The total drops from 8000 to 500. The difference of -7500 would be an enormous number if it
  // were taken as unsigned.
  calc->setTotals(500, 9 * kSecond);
  const Reading r = calc->getReading();
  // The smaller total is sampled like the others, so the estimates have to cope with it.
  EXPECT_EQ(r.sampleCount, 9u);
  EXPECT_EQ(r.windowBandwidth, 1000);
  EXPECT_EQ(r.trimmedBandwidth, 1000);
  EXPECT_LE(r.bandwidth, 1000);
}

TEST_F(ThroughputCalculatorTest, PacketCountersMergeInEitherOrder) {
  using Update = std::array<int32_t, 4>;  // sent, received, duplicated, maxId
  struct Case {
    const char* name;
    std::vector<Update> updates;
    Update expected;
  };
  // A value of -1 means not reported. In the first case maxId 11 implies 12 packets sent, ids
  // starting at 0, and 10 received less 2 duplicates leave 8. A sent count that is reported takes
  // precedence over the implied one, in either order. Received is capped at sent (9 becomes 5) and
  // does not go below 0 (2 less 5).
  const Case cases[] = {
      {"one report", {{-1, 10, 2, 11}}, {12, 8, 2, 11}},
      {"the same report again", {{-1, 10, 2, 11}, {-1, 10, 2, 11}}, {12, 8, 2, 11}},
      {"a later empty update", {{-1, 10, 2, 11}, {-1, -1, -1, -1}}, {12, 8, 2, 11}},
      {"sent first", {{20, -1, -1, -1}, {-1, 10, 2, 11}}, {20, 8, 2, 11}},
      {"sent last", {{-1, 10, 2, 11}, {20, -1, -1, -1}}, {20, 8, 2, 11}},
      {"received above sent", {{5, -1, -1, -1}, {-1, 9, 0, -1}}, {5, 5, 0, -1}},
      {"more duplicates than received", {{-1, 2, 5, 3}}, {4, 0, 5, 3}},
      {"received with nothing sent yet", {{-1, 5, -1, -1}}, {-1, 5, -1, -1}},
      {"counts only grow", {{-1, 10, 2, 11}, {-1, 7, 1, 9}}, {12, 8, 2, 11}},
      {"nothing reported", {}, {-1, -1, -1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto calc = make({});
    // Repeating a report must not subtract its duplicates twice, so the second case expects the
    // same result as the first.
    for (const auto& u : c.updates) calc->updatePacketCounts(u[0], u[1], u[2], u[3]);
    const Reading r = calc->getReading();
    EXPECT_EQ(r.packetsSent, c.expected[0]);
    EXPECT_EQ(r.packetsReceived, c.expected[1]);
    EXPECT_EQ(r.packetsDuplicated, c.expected[2]);
    EXPECT_EQ(r.packetsMaxId, c.expected[3]);
  }
}

TEST_F(ThroughputCalculatorTest, CompletionByReconnectsAndByMark) {
  StageShape shape;
  shape.connections = 2;
  shape.maxBytesPerConnection = 500;
  auto calc = make(shape);
  EXPECT_EQ(calc->getByteLimit(), 1000u);
  EXPECT_EQ(calc->getTestDurationMicros(), 15 * kSecond);
  calc->incrementReconnectCount();
  calc->incrementReconnectCount();
  EXPECT_FALSE(calc->hasTooManyReconnects());
  EXPECT_FALSE(calc->isComplete());
  // Two connections allow two reconnects; the third is one too many and completes the stage.
  calc->incrementReconnectCount();
  EXPECT_EQ(calc->getReconnectCount(), 3);
  EXPECT_TRUE(calc->hasTooManyReconnects());
  EXPECT_TRUE(calc->isComplete());
  // Raising the count takes the completion back, since 3 reconnects are within the allowance of 4
  // connections. The byte limit grows along with it, to 4 * 500.
  calc->setConnectionCount(4);
  EXPECT_FALSE(calc->isComplete());
  EXPECT_EQ(calc->getByteLimit(), 2000u);
}

// Every connection asks before each read or write whether to go on: that answer
// takes no lock, yet follows each change made under the lock.
TEST(ThroughputCalculatorLockTest, CompletionIsReadWithoutTheLock) {
  // Wraps the thread factory, so that the locks the calculator creates through it are recorded.
  auto recorder = std::make_shared<Testing::LockOrderRecorder>(
      std::make_shared<Testing::ManualThreadFactory>());
  auto clock = std::make_shared<Testing::FakeClock>(kBase, kBase);
  auto calc = std::make_shared<ThroughputCalculator>(
      recorder, std::make_shared<SuiteClock>(SuiteClock::kMonotonic, clock), nullptr, 0, 15, 0, 1,
      StageType::Upload, Config::kMeasureMethodClient);
  // Starts as true, so the false checked below must come from isComplete().
  bool complete = true;
  EXPECT_TRUE(recorder->locksTakenBy([&] { complete = calc->isComplete(); }).empty());
  EXPECT_FALSE(complete);
  calc->markComplete();
  EXPECT_TRUE(recorder->locksTakenBy([&] { complete = calc->isComplete(); }).empty());
  EXPECT_TRUE(complete);
}

// Real threads: connections count bytes while the monitor copies start times and
// polls, as the stage runner does.
TEST(ThroughputCalculatorIntegrationTest, ConcurrentCountingAndPolling) {
  auto threads = std::make_shared<Posix::ThreadFactory>();
  auto clock = std::make_shared<Testing::FakeClock>(kBase, kBase);
  auto calc = std::make_shared<ThroughputCalculator>(
      threads, std::make_shared<SuiteClock>(SuiteClock::kMonotonic, clock),
      std::make_shared<StableStop>(Config::StableStop{}), 0, 15, 0, 4, StageType::Download,
      Config::kMeasureMethodClient);
  // Receives start times read from the first calculator, so each copy involves both objects while
  // the connections are counting.
  auto other = std::make_shared<ThroughputCalculator>(
      threads, std::make_shared<SuiteClock>(SuiteClock::kMonotonic, clock),
      std::make_shared<StableStop>(Config::StableStop{}), 0, 15, 0, 4, StageType::Download,
      Config::kMeasureMethodClient);
  std::vector<std::thread> connections;
  for (int c = 0; c < 4; ++c) {
    connections.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // All threads together advance the clock by 80 ms, far from the 15 s at which the stage
        // would complete.
        clock->advance(10);
        calc->addBytes(100);
        calc->updatePacketCounts(-1, i, 0, i);
      }
    });
  }
  // The results are not checked here; the loop only makes reads overlap with the counting threads.
  for (int i = 0; i < 2000; ++i) {
    other->setStartTime(calc->getStartTime());
    calc->getReading();
    calc->isComplete();
  }
  for (auto& t : connections) t.join();
  // Whichever thread comes first only starts the clock, so exactly one call loses its 100 bytes:
  // 800000 - 100 = 799900.
  EXPECT_EQ(calc->getReading().bytes, 4u * 2000u * 100u - 100u);
}

}  // namespace
}  // namespace Quarn
