/*
 * Checks that statistic names parse without regard to case, that text matching no parsed name
 * gives Mean, and that values turn back into names.
 */
#include "engine/config/StatisticType.h"

#include <gtest/gtest.h>

namespace Quarn {
namespace {

TEST(StatisticTypeTest, ParseAndName) {
  const std::pair<const char*, StatisticType> parsed[] = {
      {"Min", StatisticType::Min},       {"MIN", StatisticType::Min},
      {"mean", StatisticType::Mean},     {"TrimmedMean", StatisticType::TrimmedMean},
      {"median", StatisticType::Median}, {"Max", StatisticType::Mean},
      {"", StatisticType::Mean},
  };
  for (const auto& p : parsed) EXPECT_EQ(parseStatisticType(p.first), p.second) << p.first;

  EXPECT_EQ(statisticTypeName(StatisticType::Mean, false), "mean");
  EXPECT_EQ(statisticTypeName(StatisticType::TrimmedMean, false), "trimmedMean");
  // With the flag set TrimmedMean shares the name "mean", so this form does not parse back to the
  // value it came from.
  EXPECT_EQ(statisticTypeName(StatisticType::TrimmedMean, true), "mean");
  EXPECT_EQ(statisticTypeName(StatisticType::Min, true), "min");
  EXPECT_EQ(statisticTypeName(StatisticType::Median, false), "median");
  EXPECT_EQ(statisticTypeName(static_cast<StatisticType>(7), false), "unknown");
}

}  // namespace
}  // namespace Quarn
