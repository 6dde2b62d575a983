#include "engine/measure/SteadyRate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quarn {
namespace {

// A point of the transfer: its time and count, and where it came from.
struct Point {
  double micros;
  double bytes;
  long source;  // its index among the input's points; kOrigin or kEnd
};
constexpr long kOrigin = -1;
constexpr long kEnd = -2;

// A stretch is steady once it carries this share of the one after it.
constexpr double kSteadyShare = 0.9;
// The stretches compared are this long, and at least two points.
constexpr double kStretchMicros = 200000;
// What follows a steady stretch falls below this share of it: it may be a
// gap, so what comes after the gap counts as well.
constexpr double kFallShare = 0.5;
// An interval above what follows it by a fifth is a burst of bytes held beyond
// a gap; it is spread back over the gap, at most this far.
constexpr double kBurstShare = 1.2;
constexpr double kBurstReachMicros = 1000000;
// At the end, an interval under a quarter of the typical one carried nothing
// that was counted: a gap.
constexpr double kEmptyShare = 0.25;
// The figure starts from the middle of three points about this far apart.
constexpr double kStartStepMicros = 100000;
// A rise that the connections the stage already had carried less than half of
// was made by the connections it opened, when they began before it did; it
// begins where the stretches first pass the steady one by a twentieth.
constexpr double kOlderShare = 0.5;
constexpr double kOnsetShare = 1.05;
// Writes that begin to grow raise the rate at once: over this long after,
// against this long before (a count that small writes hold back is a noisy one).
constexpr double kWritesAfterMicros = 400000;
constexpr double kWritesBeforeMicros = 800000;
constexpr double kHalf = 0.5;
constexpr size_t kFewestPoints = 3;

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle),
                   values.end());
  const double upper = values[middle];
  if (values.size() % 2 == 1) return upper;
  const double lower =
      *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
  return (lower + upper) / 2.0;
}

int64_t toRate(double bytesPerMicro) {
  const double value = bytesPerMicro * 1e6;
  if (!std::isfinite(value) || value <= 0.0) return 0;
  if (value >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

class Transfer {
 public:
  Transfer(const SteadyRateInput& input, std::vector<Point> points)
      : input_(input), points_(std::move(points)), n_(points_.size() - 1) {
    for (size_t i = 0; i < n_; ++i) {
      span_.push_back(points_[i + 1].micros - points_[i].micros);
      rate_.push_back((points_[i + 1].bytes - points_[i].bytes) / span_.back());
    }
    spreadBursts();
    counted_.push_back(0.0);
    for (size_t i = 0; i < n_; ++i) counted_.push_back(counted_.back() + rate_[i] * span_[i]);
    const double spacing = points_.back().micros / static_cast<double>(n_);
    stretch_ = std::max<size_t>(2, static_cast<size_t>(std::lround(kStretchMicros / spacing)));
    startStep_ = std::max<size_t>(1, static_cast<size_t>(std::lround(kStartStepMicros / spacing)));
  }

  // Bytes per µs from the ramp's end to the stage's end.
  double figure() {
    const size_t ramp = rampEnd();
    const size_t end = lastPoint(ramp);
    // The clock's start is exact: nothing was counted before it.
    if (ramp == 0) return rateBetween(0, end);
    std::vector<double> rates;
    for (size_t start = ramp; start <= ramp + 2 * startStep_; start += startStep_) {
      if (start + 1 < end) rates.push_back(rateBetween(start, end));
    }
    return rates.empty() ? rateBetween(ramp, end) : median(rates);
  }

 private:
  double rateBetween(size_t from, size_t to) const {
    return (counted_[to] - counted_[from]) / (points_[to].micros - points_[from].micros);
  }
  // The rate of the `width` intervals from point `from`.
  double stretchAt(size_t from, size_t width) const {
    return rateBetween(from, std::min(from + width, n_));
  }

  // From the right, so that a burst's bytes are spread before the one
  // before it is judged: each burst's excess over the rate after it goes back
  // into the intervals below that rate, nearest first, past at most one more
  // burst.
  void spreadBursts() {
    for (size_t i = n_ - 1; i-- > 1;) {
      const size_t afterEnd = std::min(i + 4, n_);
      const double after =
          median(std::vector<double>(rate_.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                     rate_.begin() + static_cast<std::ptrdiff_t>(afterEnd)));
      if (!(after > 0.0) || rate_[i] <= kBurstShare * after) continue;
      double excess = (rate_[i] - after) * span_[i];
      long j = static_cast<long>(i) - 1;
      if (j >= 0 && rate_[static_cast<size_t>(j)] >= after) --j;
      for (; j >= 0 && excess > 0.0; --j) {
        const auto at = static_cast<size_t>(j);
        if (rate_[at] >= after || points_[i].micros - points_[at].micros > kBurstReachMicros) break;
        const double added = std::min(excess, (after - rate_[at]) * span_[at]);
        rate_[at] += added / span_[at];
        excess -= added;
      }
      rate_[i] = after + excess / span_[i];
    }
  }

  // Whether the stretch from point `k` carries nine tenths of the one after it.
  bool steadyAt(size_t k) const {
    if (k + 2 * stretch_ > n_) return false;
    const double here = stretchAt(k, stretch_);
    double next = stretchAt(k + stretch_, stretch_);
    if (next < kFallShare * here) {
      const double longer = k + 3 * stretch_ <= n_ ? stretchAt(k + stretch_, 2 * stretch_) : 0.0;
      const double rest = median(std::vector<double>(
          rate_.begin() + static_cast<std::ptrdiff_t>(k + stretch_), rate_.end()));
      next = std::max({next, longer, rest});
    }
    return here > 0.0 && here >= kSteadyShare * next;
  }

  // The latest moment a connection the stage opened can begin to show.
  double lastOpening() const {
    double last = -1.0;
    for (const ConnectionRamp& c : input_.connections) {
      if (c.started > 0) {
        last = std::max(last, static_cast<double>(c.started + input_.rampAllowance));
      }
    }
    return last;
  }

  // The first point at or after `micros`.
  size_t pointAt(double micros) const {
    size_t at = 0;
    while (at < n_ && points_[at].micros < micros) ++at;
    return at;
  }
  double rateOver(double from, double to) const {
    const size_t a = pointAt(from);
    const size_t b = std::max(pointAt(to), a + 1);
    return b <= n_ ? rateBetween(a, b) : 0.0;
  }

  // What `c` had carried by point `p`.
  static double carriedBy(const ConnectionRamp& c, const Point& p) {
    if (p.source == kOrigin || c.carried.empty()) return 0.0;
    const size_t at = p.source == kEnd
                          ? c.carried.size() - 1
                          : std::min(static_cast<size_t>(p.source), c.carried.size() - 1);
    return static_cast<double>(c.carried[at]);
  }

  // Whether the rise at point `j` after the steady stretch at `k` was the
  // stage's own: connections it opened shortly before the rise began carried
  // it, not the ones it had before.
  bool stageMadeRise(size_t k, size_t j) const {
    // The rise began where the stretches first passed the steady one by a little.
    const double level = stretchAt(k, stretch_);
    size_t onset = j;
    while (onset > k + 1 && stretchAt(onset - 1, stretch_) > kOnsetShare * level) --onset;
    const double began = points_[onset].micros;
    const double shown = points_[std::min(onset + stretch_, n_)].micros;
    const auto allowance = static_cast<double>(input_.rampAllowance);
    // Connections that began before the clock, or well before the rise, are
    // the older ones; one opened once the rise had shown answered it (the
    // stage opens connections as its rate grows): it did not make it.
    auto older = [&](const ConnectionRamp& c) {
      return c.started <= 0 || static_cast<double>(c.started) <= began - allowance;
    };
    bool newcomers = false;
    for (const ConnectionRamp& c : input_.connections) {
      if (!older(c) && static_cast<double>(c.started) <= shown) newcomers = true;
    }
    if (!newcomers) return false;
    // The older connections' rate just before the rise and in it.
    const size_t before = std::max(k, onset >= stretch_ ? onset - stretch_ : 0);
    auto olderRate = [&](size_t from, size_t to) {
      double bytes = 0.0;
      for (const ConnectionRamp& c : input_.connections) {
        if (older(c)) bytes += carriedBy(c, points_[to]) - carriedBy(c, points_[from]);
      }
      return bytes / (points_[to].micros - points_[from].micros);
    };
    const size_t riseEnd = std::min(j + stretch_, n_);
    const double total = stretchAt(j, stretch_) - rateBetween(before, onset);
    return olderRate(j, riseEnd) - olderRate(before, onset) < kOlderShare * total;
  }

  // The point where the ramp ends: the first steady stretch, unless a rise
  // that the stage made follows it; at most the first half of the stage.
  size_t rampEnd() const {
    const double half = kHalf * points_.back().micros;
    size_t k = steadyFrom(0);
    // Writes that held the transfer back and then grew: what came before
    // their growth was ramp, when they raised the rate.
    std::vector<double> grew;
    for (const ConnectionRamp& c : input_.connections) {
      if (c.writesGrew >= 0) grew.push_back(static_cast<double>(c.writesGrew));
    }
    std::sort(grew.begin(), grew.end());
    for (const double at : grew) {
      if (at <= points_[k].micros || at > half) continue;
      const double before = rateOver(std::max(points_[k].micros, at - kWritesBeforeMicros), at);
      if (rateOver(at, at + kWritesAfterMicros) > before / kSteadyShare) {
        k = steadyFrom(pointAt(at));
      }
    }
    return k;
  }

  // The first steady stretch from point `from` on that no rise the stage's
  // connections made follows; at most the first half of the stage.
  size_t steadyFrom(size_t from) const {
    const double half = kHalf * points_.back().micros;
    const double causes = lastOpening();
    size_t k = from;
    while (k < n_ && points_[k].micros <= half) {
      if (!steadyAt(k)) {
        ++k;
        continue;
      }
      const double level = stretchAt(k, stretch_);
      size_t rise = 0;
      // A rise that lasts: this stretch and the next above the steady one by a
      // ninth (one spike of a noisy count is none).
      for (size_t j = k + 1; j + 2 * stretch_ <= n_ && points_[j].micros <= causes; ++j) {
        if (stretchAt(j, stretch_) > level / kSteadyShare &&
            stretchAt(j + stretch_, stretch_) > level / kSteadyShare) {
          rise = j;
          break;
        }
      }
      if (rise == 0 || !stageMadeRise(k, rise)) return k;
      k = rise;
    }
    size_t last = 0;
    while (last + 1 < n_ && points_[last + 1].micros <= half) ++last;
    return last;
  }

  // The stage's end, unless the counts stopped before it: the trailing
  // intervals that carried next to nothing, and the one in which that began.
  size_t lastPoint(size_t ramp) const {
    const double typical =
        median(std::vector<double>(rate_.begin() + static_cast<std::ptrdiff_t>(ramp), rate_.end()));
    size_t end = n_;
    while (end > ramp + 2 && rate_[end - 1] < kEmptyShare * typical) --end;
    if (end > ramp + 2 && rate_[end - 1] < kSteadyShare * rate_[end - 2]) --end;
    return end;
  }

  const SteadyRateInput& input_;
  const std::vector<Point> points_;
  const size_t n_;               // intervals
  std::vector<double> span_;     // µs of each interval
  std::vector<double> rate_;     // bytes per µs of each, bursts spread
  std::vector<double> counted_;  // bytes at each point, bursts spread
  size_t stretch_ = 2;           // intervals of a stretch
  size_t startStep_ = 1;         // intervals between the three starts
};

}  // namespace

int64_t steadyRate(const SteadyRateInput& input) {
  if (input.elapsed <= 0) return 0;
  const auto elapsed = static_cast<double>(input.elapsed);
  const auto bytes = static_cast<double>(input.bytes);
  const int64_t overall = toRate(bytes / elapsed);

  // The points in time order with counts that never fall, between the clock's
  // start and the end.
  std::vector<Point> points{{0.0, 0.0, kOrigin}};
  for (size_t i = 0; i < input.points.size(); ++i) {
    const Point p{static_cast<double>(input.points[i].elapsed),
                  static_cast<double>(input.points[i].bytes), static_cast<long>(i)};
    if (p.micros <= 0.0 || p.micros >= elapsed || p.bytes > bytes) continue;
    if (p.micros <= points.back().micros || p.bytes < points.back().bytes) continue;
    points.push_back(p);
  }
  if (points.size() - 1 < kFewestPoints) return overall;
  points.push_back({elapsed, bytes, kEnd});
  Transfer transfer(input, std::move(points));
  const int64_t steady = toRate(transfer.figure());
  return steady > 0 ? steady : overall;
}

int64_t steadyRate(const std::deque<ThroughputSample>& samples, uint64_t bytes, int64_t elapsed) {
  SteadyRateInput input;
  input.points.assign(samples.begin(), samples.end());
  input.bytes = bytes;
  input.elapsed = elapsed;
  return steadyRate(input);
}

}  // namespace Quarn
