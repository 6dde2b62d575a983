/*
 * Translates between statistic names and StatisticType; reading lower-cases the text once and then
 * compares, so a misspelt name ends silently in Mean.
 */
#include "engine/config/StatisticType.h"

#include <boost/algorithm/string/case_conv.hpp>

namespace Quarn {

StatisticType parseStatisticType(const std::string& name) {
  std::string lower = boost::algorithm::to_lower_copy(name);
  if (lower == "min") return StatisticType::Min;
  if (lower == "trimmedmean") return StatisticType::TrimmedMean;
  if (lower == "median") return StatisticType::Median;
  return StatisticType::Mean;
}

std::string statisticTypeName(StatisticType type, bool shortForm) {
  switch (type) {
    case StatisticType::Mean:
      return "mean";
    case StatisticType::TrimmedMean:
      // The short form folds both means into one name, so reading it back gives Mean, not
      // TrimmedMean.
      return shortForm ? "mean" : "trimmedMean";
    case StatisticType::Min:
      return "min";
    case StatisticType::Median:
      return "median";
  }
  return "unknown";
}

}  // namespace Quarn
