#include "engine/measure/SteadyRate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace Quarn {
namespace {

constexpr double kSecond = 1000000.0;
constexpr double kRate = 12.5e6;  // bytes per second: a full 100 Mbit/s path

// What a stage's calculator keeps: a sample every half second (a twentieth of a
// 10-s stage) of the bytes counted by then, and the totals at the end.
struct Transfer {
  std::deque<ThroughputSample> samples;
  uint64_t bytes = 0;
  int64_t elapsed = 0;
};

Transfer sampled(const std::function<double(double)>& counted, double seconds = 10.0,
                 double step = 0.5) {
  Transfer t;
  for (double at = step; at < seconds - 1e-9; at += step) {
    ThroughputSample s;
    s.elapsed = static_cast<int64_t>(at * kSecond);
    s.bytes = static_cast<uint64_t>(counted(at));
    t.samples.push_back(s);
  }
  t.elapsed = static_cast<int64_t>(seconds * kSecond);
  t.bytes = static_cast<uint64_t>(counted(seconds));
  return t;
}

double figure(const Transfer& t) {
  return static_cast<double>(steadyRate(t.samples, t.bytes, t.elapsed));
}

double overall(const Transfer& t) {
  return static_cast<double>(t.bytes) * kSecond / static_cast<double>(t.elapsed);
}

// Slow start on a path of `rtt` seconds: the rate doubles each round trip from
// ten 1448-byte segments per round trip until it reaches `rate`; the bytes by `t`.
double slowStart(double t, double rtt, double rate) {
  const double initial = 10 * 1448 / rtt;
  const double rounds = std::log2(rate / initial);
  const double rampEnd = rounds * rtt;
  // Bytes of the ramp: the integral of initial * 2^(t/rtt).
  auto ramp = [&](double until) {
    return initial * rtt / std::log(2.0) * (std::pow(2.0, until / rtt) - 1.0);
  };
  if (t <= rampEnd) return ramp(t);
  return ramp(rampEnd) + rate * (t - rampEnd);
}

// Bytes that arrive from `from` to `until` are held (a gap waiting for a
// retransmission) and counted at `until`, all at once.
std::function<double(double)> withGap(std::function<double(double)> counted, double from,
                                      double until) {
  return [=](double t) { return t > from && t < until ? counted(from) : counted(t); };
}

TEST(SteadyRateTest, PathsWithARampAndBursts) {
  struct Case {
    const char* name;
    std::function<double(double)> counted;
    double carried;  // what the path carried once the ramp was over, bytes per second
  };
  auto link = [](double t) { return kRate * t; };
  auto longPath = [](double t) { return slowStart(t, 0.1, kRate); };
  const std::vector<Case> cases = {
      {"a full path from the start", link, kRate},
      {"slow start over 100 ms round trips", longPath, kRate},
      {"slow start on a 500 Mbit/s path", [](double t) { return slowStart(t, 0.1, 5 * kRate); },
       5 * kRate},
      {"connections added over the first 2.5 s",
       [](double t) { return t < 2.5 ? kRate * t * t / 5.0 : kRate * (t - 1.25); }, kRate},
      {"a 2-s gap in the middle", withGap(link, 3.2, 5.2), kRate},
      {"a 2-s gap right after slow start", withGap(longPath, 1.1, 3.1), kRate},
      {"a gap at the end", withGap(link, 9.1, 10.5), kRate},
      {"two gaps", withGap(withGap(link, 2.3, 3.3), 6.6, 7.9), kRate},
      // An upload idles while it waits for each pass's answer: what the path
      // carried is the rate with those pauses.
      {"passes of 0.45 s with a 50-ms pause",
       [](double t) {
         const double period = 0.5;
         const double passes = std::floor(t / period);
         return kRate * (passes * 0.45 + std::min(t - passes * period, 0.45));
       },
       kRate * 0.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transfer t = sampled(c.counted);
    EXPECT_NEAR(figure(t), c.carried, 0.01 * c.carried);
    // Never above what the path carried.
    EXPECT_LE(figure(t), 1.005 * c.carried);
  }
}

// The ramp no longer counts: on a 100 ms path the whole stage's average is
// several per cent low, the steady figure is not.
TEST(SteadyRateTest, TheRampIsCutOff) {
  const Transfer t = sampled([](double s) { return slowStart(s, 0.1, kRate); });
  EXPECT_LT(overall(t), 0.95 * kRate);
  EXPECT_NEAR(figure(t), kRate, 0.001 * kRate);
}

// Gaps of one to five round trips (a lost segment, then its retransmission, or
// a second loss) at random moments, some at the ramp's end or the stage's end:
// the figure stays within 2 % below and 1 % above the path.
TEST(SteadyRateTest, RandomGapsNeitherInflateNorSinkTheFigure) {
  std::mt19937 random(28);
  std::uniform_real_distribution<double> moment(0.5, 9.8);
  std::uniform_real_distribution<double> length(0.1, 0.5);
  for (int round = 0; round < 500; ++round) {
    std::function<double(double)> counted = [](double t) { return slowStart(t, 0.1, kRate); };
    const int gaps = 1 + round % 3;
    for (int g = 0; g < gaps; ++g) {
      const double from = moment(random);
      counted = withGap(counted, from, from + length(random));
    }
    const double f = figure(sampled(counted));
    ASSERT_GE(f, 0.98 * kRate) << "round " << round;
    ASSERT_LE(f, 1.01 * kRate) << "round " << round;
  }
}

TEST(SteadyRateTest, ShortOrEmptyTransfers) {
  struct Case {
    const char* name;
    Transfer transfer;
    int64_t expected;
  };
  Transfer fewSamples = sampled([](double t) { return 1000.0 * t * t; }, 1.5);
  Transfer stalled = sampled([](double t) { return 1000.0 * std::min(t, 2.0); });
  Transfer disordered = sampled([](double t) { return 1000.0 * t; });
  std::reverse(disordered.samples.begin(), disordered.samples.end());
  const std::vector<Case> cases = {
      {"no time", Transfer{{}, 1000, 0}, 0},
      {"no samples", Transfer{{}, 3000, 2000000}, 1500},
      {"two samples and the end: bytes over elapsed", fewSamples, 1500},
      // Nothing moved after 2 s: no steady rate, the stage's average stands.
      {"stalled for good", stalled, 200},
      // Samples out of order are left out; the last one stands with the end.
      {"samples out of order", disordered, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(steadyRate(c.transfer.samples, c.transfer.bytes, c.transfer.elapsed), c.expected);
  }
}

}  // namespace
}  // namespace Quarn
