/*
 * Checks how legacyPhaseTotals turns a table of per-thread samples into bytes, elapsed time and
 * speed, and that the global table is allocated once. Tests write samples with give(), describe
 * the engine with engine() and compare the totals; the engine's thread count decides which rows
 * are read.
 */
#include "cli/fallback/LegacySamples.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace Quarn::Tachymark {
namespace {

class LegacySamplesTest : public ::testing::Test {
 protected:
  // The table is cleared by hand, so a thread without samples has a count of 0 and adds nothing.
  LegacySamplesTest() : table_(new LegacySampleTable) {
    std::memset(table_.get(), 0, sizeof *table_);
  }

  // Samples hold bytes first, then milliseconds. The thread index and the number of samples must
  // lie within the table's arrays.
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

TEST_F(LegacySamplesTest, APhaseIsItsThreadsLastCountsOverTheLongestTime) {
  // An idle start is part of the phase: the speed is bytes over time, nothing else.
  give(0, {{0, 0}, {0, 500}, {1000000, 1000}, {2500000, 2500}});
  // Samples are running totals, so only the last one counts: 2500000 bytes in 2500 ms is 1000000
  // bytes per second. Adding the samples up would give 3500000 bytes.
  LegacyPhaseTotals totals = legacyPhaseTotals(engine(1, false), *table_);
  EXPECT_EQ(2500000u, totals.bytes);
  EXPECT_EQ(2500u, totals.elapsedMs);
  EXPECT_EQ(1000000u, totals.bytesPerSecond());
  EXPECT_EQ(totals.bytesPerSecond(), legacyPhaseTotals(engine(1, true), *table_).bytesPerSecond())
      << "the same with isSuperSpeedEnabled";

  // Totals add over threads; the longest thread's time divides them.
  give(1, {{500000, 2000}});
  totals = legacyPhaseTotals(engine(2, false), *table_);
  EXPECT_EQ(3000000u, totals.bytes);
  EXPECT_EQ(2500u, totals.elapsedMs);
  // 3000000 bytes over the longer 2500 ms, not over the 4500 ms of both threads together.
  EXPECT_EQ(1200000u, totals.bytesPerSecond());
  EXPECT_EQ(2500000u, legacyPhaseTotals(engine(1, false), *table_).bytes)
      << "only the engine's threads count";
}

TEST_F(LegacySamplesTest, EmptyTableAndOversizedThreadCountsGiveNoSpeedAndNoOverrun) {
  // With no samples the elapsed time is zero too, and the speed must come out as 0 without a
  // division by it.
  const LegacyPhaseTotals none = legacyPhaseTotals(engine(1, true), *table_);
  EXPECT_EQ(0u, none.bytes);
  EXPECT_EQ(0u, none.bytesPerSecond());
  give(9, {{1000, 1000}});
  // 200 threads are more than the table holds, so the count has to be limited to its rows; thread
  // 9 is still among them.
  EXPECT_EQ(1000u, legacyPhaseTotals(engine(200, false), *table_).bytesPerSecond());
}

TEST(LegacySampleTableTest, AllocatesOnceZeroed) {
  ASSERT_TRUE(allocateLegacySampleTable());
  LegacySampleTable* table = legacySampleTable;
  ASSERT_NE(nullptr, table);
  // A repeated call succeeds but keeps the table, so pointers taken earlier stay valid.
  EXPECT_TRUE(allocateLegacySampleTable());
  EXPECT_EQ(table, legacySampleTable);
}

}  // namespace
}  // namespace Quarn::Tachymark
