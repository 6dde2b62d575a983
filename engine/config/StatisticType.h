// The statistic a latency stage reports, as the configuration names it.
#pragma once

#include <cstdint>
#include <string>

namespace Quarn {

// The statistic a latency stage reports.
enum class StatisticType : uint32_t {
  Mean = 0,
  TrimmedMean = 1,
  Min = 2,
  Median = 3,
};

// "min", "mean", "trimmedmean" and "median" in any case; anything else is Mean.
StatisticType parseStatisticType(const std::string& name);
// "mean", "trimmedMean" ("mean" in the short form), "min", "median"; "unknown" otherwise.
std::string statisticTypeName(StatisticType type, bool shortForm);

}  // namespace Quarn
