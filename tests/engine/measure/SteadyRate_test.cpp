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

// What a stage's trace holds: a point about every tenth of a second.
constexpr double kTraceStep = 0.1;

// A path of `before` bytes per second that carries `after` from `at` seconds
// on; `ramped`: over 100-ms round trips the transfer first ramps up to
// `before` (when the step comes first, the ramp ends there).
struct StepPath {
  double before;
  double after;
  double at;
  bool ramped;

  double rampEnd() const {
    if (!ramped) return 0.0;
    const double initial = 10 * 1448 / 0.1;
    return std::min(at, std::log2(before / initial) * 0.1);
  }
  double counted(double t) const {
    const double upTo = std::min(t, at);
    const double first = ramped ? slowStart(upTo, 0.1, before) : before * upTo;
    return first + after * std::max(0.0, t - at);
  }
  // What the path carried from the end of the ramp to the stage's end.
  double carried(double seconds = 10.0) const {
    const double from = rampEnd();
    return (counted(seconds) - counted(from)) / (seconds - from);
  }
};

// A rate that steps up or down once, at any moment from 1 s to 9 s, with or
// without a ramp before it: the figure is what the path carried from the end of
// the ramp to the stage's end, within 2 %. With a gap (and the burst that ends
// it) in the steady part, or a gap at the very end, as well.
TEST(SteadyRateTest, APathWhoseRateStepsOnce) {
  int cases = 0;
  for (bool slow : {false, true}) {
    for (double factor : {2.0, 3.0, 0.5}) {
      for (double at : {1.0, 2.0, 3.0, 5.0, 6.0, 8.0, 9.0}) {
        const StepPath path{kRate, factor * kRate, at, slow};
        const std::function<double(double)> counted = [path](double t) { return path.counted(t); };
        // A gap of 0.3 s well inside a steady stretch, before or after the step.
        const double gap = at > 5.0 ? 3.5 : 6.5;
        struct Variant {
          const char* name;
          std::function<double(double)> counted;
        };
        const Variant variants[] = {
            {"plain", counted},
            {"a gap and its burst", withGap(counted, gap, gap + 0.3)},
            {"a gap at the end", withGap(counted, 9.95, 10.5)},
        };
        for (const Variant& v : variants) {
          SCOPED_TRACE(std::string(v.name) + (slow ? ", slow start" : "") + ", x" +
                       std::to_string(factor) + " at " + std::to_string(at) + " s");
          const Transfer t = sampled(v.counted, 10.0, kTraceStep);
          EXPECT_NEAR(figure(t), path.carried(), 0.02 * path.carried());
          ++cases;
        }
      }
    }
  }
  EXPECT_EQ(cases, 126);
}

// The old rule took the median of spans to each of the last points: a rise
// near the end was missed by most of them (100 to 200 Mbit/s at 8 s read 6 %
// low), and one from a steady stretch was taken for the ramp (2.00 times the
// first rate for a doubling at any second from 1 to 6).
TEST(SteadyRateTest, StepsTheOldRuleMisread) {
  for (const StepPath& path :
       {StepPath{kRate, 2 * kRate, 8.0, false}, StepPath{kRate, 2 * kRate, 2.0, true},
        StepPath{kRate, 3 * kRate, 5.0, true}}) {
    const Transfer t = sampled([path](double s) { return path.counted(s); }, 10.0, kTraceStep);
    EXPECT_NEAR(figure(t), path.carried(), 0.005 * path.carried());
  }
}

// The stage's own ramps after a steady stretch: connections it opened, or
// writes that had held it back and began to grow. They are ramp when they made
// the rise, and no ramp when the path did.
TEST(SteadyRateTest, ARiseTheStageMadeIsRamp) {
  // One connection carries 40 % of the link from 0.5 s (a window of its own
  // keeps it there); a second, opened at 2 s, ramps up and fills the rest by
  // 2.5 s; the figure is the link's.
  const auto first = [](double t) { return t < 0.5 ? 0.0 : 0.4 * kRate * (t - 0.5); };
  const auto second = [](double t) {
    if (t < 2.0) return 0.0;
    if (t < 2.5) return 0.6 * kRate * (t - 2.0) * (t - 2.0);  // 1.2 * rate * t by 2.5 s
    return 0.6 * kRate * 0.25 + 0.6 * kRate * (t - 2.5);
  };
  // The path doubles at 2.2 s instead: the first connection carries the rise,
  // the one opened at 2 s only its share.
  const auto firstOnAFasterPath = [](double t) {
    if (t < 2.2) return kRate * t;
    return kRate * 2.2 + 1.6 * kRate * (t - 2.2);
  };
  const auto secondOnAFasterPath = [](double t) { return t < 2.2 ? 0.0 : 0.4 * kRate * (t - 2.2); };
  // The path doubles at 3 s; the connection it had grows into it slowly (as
  // cubic does), and one the stage opens at 3.5 s, since its rate grew, takes
  // the rest by 4 s.
  const auto firstAfterTheStep = [](double t) {
    if (t < 3.0) return kRate * t;
    const double grown = std::min(t, 4.0) - 3.0;
    return kRate * t + 0.1 * kRate * grown * grown + 0.2 * kRate * std::max(0.0, t - 4.0);
  };
  const auto secondAfterTheStep = [](double t) {
    if (t < 3.5) return 0.0;
    if (t < 4.0) return 1.6 * kRate * (t - 3.5) * (t - 3.5);
    return 0.4 * kRate + 0.8 * kRate * (t - 4.0);
  };
  // The path doubles at 3 s with three connections on it, two of them opened
  // during the steady stretch before, and the stage opens a fourth at 3.6 s
  // since its rate grew: each has an equal share of the link; the rise is the
  // path's.
  const std::vector<double> opening = {0.0, 0.7, 1.2, 3.6};
  const auto shareOf = [opening](size_t connection) {
    return [opening, connection](double t) {
      double bytes = 0.0;
      for (double at = 0.0005; at < t; at += 0.001) {
        if (at < opening[connection]) continue;
        const auto open = static_cast<double>(
            std::count_if(opening.begin(), opening.end(), [at](double o) { return o <= at; }));
        bytes += (at < 3.0 ? kRate : 2 * kRate) / open * 0.001;
      }
      return bytes;
    };
  };
  using Connection = std::pair<int64_t, std::function<double(double)>>;  // started (µs), count
  struct Case {
    const char* name;
    std::vector<Connection> connections;
    bool told;       // the stage tells of its connections
    double carried;  // bytes per second
  };
  auto sum = [](const std::vector<Connection>& connections, double t) {
    double bytes = 0.0;
    for (const Connection& c : connections) bytes += c.second(t);
    return bytes;
  };
  const std::vector<Connection> opened = {{0, first}, {2000000, second}};
  const std::vector<Connection> faster = {{0, firstOnAFasterPath}, {2000000, secondOnAFasterPath}};
  const std::vector<Connection> answered = {{0, firstAfterTheStep}, {3500000, secondAfterTheStep}};
  const std::vector<Connection> sharing = {
      {0, shareOf(0)}, {700000, shareOf(1)}, {1200000, shareOf(2)}, {3600000, shareOf(3)}};
  const Case cases[] = {
      {"a connection the stage opened fills the link", opened, true,
       (sum(opened, 10) - sum(opened, 2.5)) / 7.5},
      // Without the stage's word the rise is the path's: the steady 40 % counts.
      {"the same with no word of the opening", opened, false, (sum(opened, 10) - first(0.5)) / 9.5},
      {"the path gets faster beside a new connection", faster, true, sum(faster, 10) / 10.0},
      {"a connection opened once the path had got faster", answered, true,
       sum(answered, 10) / 10.0},
      {"connections opened long before the path got faster", sharing, true,
       sum(sharing, 10) / 10.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transfer t = sampled([&](double s) { return sum(c.connections, s); }, 10.0, kTraceStep);
    SteadyRateInput input;
    input.points.assign(t.samples.begin(), t.samples.end());
    input.bytes = t.bytes;
    input.elapsed = t.elapsed;
    for (const Connection& connection : c.connections) {
      if (!c.told) break;
      ConnectionRamp ramp;
      ramp.started = connection.first;
      for (const ThroughputSample& p : t.samples) {
        ramp.carried.push_back(
            static_cast<uint64_t>(connection.second(static_cast<double>(p.elapsed) / kSecond)));
      }
      input.connections.push_back(ramp);
    }
    EXPECT_NEAR(static_cast<double>(steadyRate(input)), c.carried, 0.01 * c.carried);
  }
}

// Small writes hold an upload back for its first seconds, then grow: the
// rate they held is ramp when the stage says its writes began to grow then.
TEST(SteadyRateTest, WritesThatHeldTheTransferBackAreRamp) {
  // A quarter of the rate for 1.7 s, then the full rate.
  const auto counted = [](double t) {
    return t < 1.7 ? 0.25 * kRate * t : 0.25 * kRate * 1.7 + kRate * (t - 1.7);
  };
  const Transfer t = sampled(counted, 10.0, kTraceStep);
  SteadyRateInput input;
  input.points.assign(t.samples.begin(), t.samples.end());
  input.bytes = t.bytes;
  input.elapsed = t.elapsed;
  ConnectionRamp upload;
  upload.carried.assign(t.samples.size(), 0);
  upload.writesGrew = 1650000;
  input.connections = {upload};
  EXPECT_NEAR(static_cast<double>(steadyRate(input)), kRate, 0.005 * kRate);
  // Writes that grew long before the rise did not make it.
  input.connections[0].writesGrew = 500000;
  EXPECT_NEAR(static_cast<double>(steadyRate(input)), overall(t), 0.005 * overall(t));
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
