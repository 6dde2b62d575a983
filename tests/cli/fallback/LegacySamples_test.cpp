#include "cli/fallback/LegacySamples.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace Quarn::Tachymark {
namespace {

class LegacySamplesTest : public ::testing::Test {
 protected:
  LegacySamplesTest() : table_(new LegacySampleTable) {
    std::memset(table_.get(), 0, sizeof *table_);
  }

  void give(uint32_t thread, const std::vector<LegacySample>& samples) {
    for (size_t i = 0; i < samples.size(); ++i) table_->samples[thread][i] = samples[i];
    table_->counts[thread] = static_cast<uint32_t>(samples.size());
  }

  static Config::Engine engine(uint8_t threads, bool superSpeed, uint16_t seconds = 15) {
    Config::Engine record;
    record.threadCount = threads;
    record.isSuperSpeedEnabled = superSpeed;
    record.testDurationSeconds = seconds;
    return record;
  }

  std::unique_ptr<LegacySampleTable> table_;
};

TEST_F(LegacySamplesTest, BytesAtInterpolatesBetweenSamplesAndHoldsTheLast) {
  give(0, {{1000, 500}, {3000, 1500}, {3010, 1503}});
  struct Case {
    uint64_t timeMs;
    uint64_t bytes;
  } cases[] = {
      {0, 0},         // before the first sample
      {499, 0},       //
      {500, 1000},    // at the first sample
      {1000, 2000},   // halfway
      {1500, 3000},   // at a sample: the span that starts there
      {1501, 3003},   // 3000 + 1/3 * 10, truncated
      {1503, 3010},   // at the last sample
      {99999, 3010},  // a count that stopped changing stays where it was
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.bytes, legacyBytesAt(*table_, 0, c.timeMs)) << "t=" << c.timeMs;
  }
  EXPECT_EQ(0u, legacyBytesAt(*table_, 1, 1000)) << "a thread without samples";
}

TEST_F(LegacySamplesTest, MaxPairSpeedCountsOnlyPairsHalfTheDurationApart) {
  EXPECT_EQ(0, legacyMaxPairSpeed({}, 15000));
  EXPECT_EQ(0, legacyMaxPairSpeed({{1000, 500}}, 15000));

  // Equal spacing, 1,000,000 bytes more per 500 ms: 2,000,000 bytes per second.
  std::vector<LegacyBucket> steady;
  for (uint64_t i = 0; i < 30; ++i) steady.push_back({1000000 * i, 500 * (i + 1)});
  EXPECT_EQ(2000000, legacyMaxPairSpeed(steady, 15000));

  // A burst of 4,000,000 bytes between two neighbours (10,000,000 bytes per second
  // over 500 ms) counts only within pairs at least 7500 ms apart.
  std::vector<LegacyBucket> burst;
  for (uint64_t i = 0; i < 17; ++i) {
    burst.push_back({1000000 * i + (i >= 8 ? 4000000 : 0), 500 * (i + 1)});
  }
  EXPECT_EQ(2533333, legacyMaxPairSpeed(burst, 15000));
  EXPECT_EQ(0, legacyMaxPairSpeed(burst, 0)) << "no duration, no pairs";
}

TEST_F(LegacySamplesTest, TrimmedMeanSkipsTheTwoHighestIntervals) {
  auto buckets = [](const std::vector<uint64_t>& intervalSpeeds) {
    std::vector<LegacyBucket> list{{0, 1000}};
    for (uint64_t speed : intervalSpeeds) {
      list.push_back({list.back().bytes + speed, list.back().timeMs + 1000});
    }
    return list;
  };
  struct Case {
    const char* name;
    std::vector<uint64_t> intervals;
    uint64_t expected;
  } cases[] = {
      {"four buckets or fewer", {100, 100, 100}, 0},
      // 9 8 7 6 5 0: c = 3, (7 + 6 + 5) / 3.
      {"six buckets in any order", {7, 9, 5, 8, 6}, 6},
      // 40 30 20 10 0: c = 3 (0.6667, not two thirds), (20 + 10 + 0) / 3.
      {"three kept of three", {10, 40, 20, 30}, 10},
      // 7 x 2e6 and two zeros: c = 5.
      {"a slow start", {0, 2000000, 2000000, 2000000, 2000000, 2000000, 2000000, 2000000}, 2000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, legacyTrimmedMeanSpeed(buckets(c.intervals))) << c.name;
  }
}

TEST_F(LegacySamplesTest, SpeedIsThePlainAverageForShortRuns) {
  // Four buckets at most (longest 2500 ms): the trimmed mean gives 0.
  give(0, {{0, 0}, {1000000, 1000}, {2500000, 2500}});
  EXPECT_EQ(1000000u, computeLegacySpeed(engine(1, false), *table_));

  // Totals add over threads; the longest thread's time divides them.
  give(1, {{500000, 2000}});
  EXPECT_EQ(1200000u, computeLegacySpeed(engine(2, false), *table_));
  EXPECT_EQ(1000000u, computeLegacySpeed(engine(1, false), *table_))
      << "only the engine's threads count";
}

TEST_F(LegacySamplesTest, SpeedTakesTheRateWhenItBeatsTheAverage) {
  // Idle for a second, then 1,000,000 bytes per 500 ms: average 1,600,000.
  std::vector<LegacySample> samples;
  const uint64_t bytes[] = {0,       0,       0,       1000000, 2000000, 3000000,
                            4000000, 5000000, 6000000, 7000000, 8000000};
  for (uint64_t m = 0; m < 11; ++m) samples.push_back({bytes[m], 500 * m});
  give(0, samples);
  EXPECT_EQ(2000000u, computeLegacySpeed(engine(1, false), *table_)) << "trimmed mean";
  EXPECT_EQ(2000000u, computeLegacySpeed(engine(1, true, 4), *table_)) << "pair rule";
}

TEST_F(LegacySamplesTest, EmptyTableAndOversizedThreadCountsGiveNoSpeedAndNoOverrun) {
  EXPECT_EQ(0u, computeLegacySpeed(engine(1, true), *table_));
  give(9, {{1000, 1000}});
  EXPECT_EQ(1000u, computeLegacySpeed(engine(200, false), *table_));
}

TEST(LegacySampleTableTest, AllocatesOnceZeroed) {
  ASSERT_TRUE(allocateLegacySampleTable());
  LegacySampleTable* table = legacySampleTable;
  ASSERT_NE(nullptr, table);
  EXPECT_TRUE(allocateLegacySampleTable());
  EXPECT_EQ(table, legacySampleTable);
}

}  // namespace
}  // namespace Quarn::Tachymark
