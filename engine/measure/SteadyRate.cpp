#include "engine/measure/SteadyRate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace Quarn {
namespace {

struct Point {
  double micros;
  double bytes;
};

// The ramp is over once an interval carries this share of the second half's typical rate.
constexpr double kRampEndShare = 0.9;
// The figure's window starts at one of the first few points past the ramp and
// ends at one of the last few; a gap or a burst at one of them moves only a
// few of the rates between them.
constexpr size_t kEndPoints = 5;

double rate(const Point& from, const Point& to) {
  return (to.bytes - from.bytes) * 1000000.0 / (to.micros - from.micros);
}

double median(std::vector<double> values) {
  const size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle),
                   values.end());
  const double upper = values[middle];
  if (values.size() % 2 == 1) return upper;
  const double lower =
      *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
  return (lower + upper) / 2.0;
}

int64_t toRate(double value) {
  if (!std::isfinite(value) || value <= 0.0) return 0;
  if (value >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

}  // namespace

int64_t steadyRate(const std::deque<ThroughputSample>& samples, uint64_t bytes, int64_t elapsed) {
  if (elapsed <= 0) return 0;
  const Point end{static_cast<double>(elapsed), static_cast<double>(bytes)};
  const int64_t overall = toRate(rate(Point{0.0, 0.0}, end));

  // Samples in time order with counts that never fall, then the end itself.
  std::vector<Point> points;
  for (const ThroughputSample& sample : samples) {
    const Point p{static_cast<double>(sample.elapsed), static_cast<double>(sample.bytes)};
    if (p.micros <= 0.0 || p.micros >= end.micros || p.bytes > end.bytes) continue;
    if (!points.empty() && (p.micros <= points.back().micros || p.bytes < points.back().bytes)) {
      continue;
    }
    points.push_back(p);
  }
  points.push_back(end);
  if (points.size() < 4) return overall;

  std::vector<double> intervals;
  for (size_t i = 0; i + 1 < points.size(); ++i)
    intervals.push_back(rate(points[i], points[i + 1]));
  const size_t half = intervals.size() / 2;
  const double typical = median(
      std::vector<double>(intervals.begin() + static_cast<std::ptrdiff_t>(half), intervals.end()));
  // A transfer that stalled for good has no steady rate to speak of.
  if (!(typical > 0.0)) return overall;
  // At most the first half is ramp.
  size_t first = 0;
  while (first < half && intervals[first] < kRampEndShare * typical) ++first;

  // Every rate from one of the first points to one of the last: each spans
  // nearly the whole steady part, so what the path did in between (a pause of
  // its own, the protocol's waits) counts in all of them alike. At least two
  // points are past the ramp, so there is at least one rate.
  const size_t steadyPoints = points.size() - first;
  const size_t ends = std::min(kEndPoints, steadyPoints / 2);
  std::vector<double> rates;
  for (size_t i = first; i < first + ends; ++i) {
    for (size_t j = points.size() - ends; j < points.size(); ++j) {
      rates.push_back(rate(points[i], points[j]));
    }
  }
  const int64_t steady = toRate(median(rates));
  return steady > 0 ? steady : overall;
}

}  // namespace Quarn
