// The monitor's rules over a stage it asks through its Host: what a tick does
// with the stage's reading, and when scaling adds connections. No thread, no
// suite: the host is a script.
#include "engine/suite/StageMonitor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Quarn {
namespace {

constexpr int64_t kMs = 1000;

// A stage as the monitor sees it: a reading, a latency result, connections
// that `addScaledConnection` adds until the stage ends after `endsAfterAdds`.
class ScriptedHost : public StageMonitor::Host {
 public:
  // StageMonitor::Host
  bool isFinished() override { return ended || ticks >= finishedAfterTicks; }
  void monitorTick() override { ++ticks; }
  bool hasEnded() override { return ended; }
  bool advanceCounts() override { return started; }
  Reading currentReading() override { return reading; }
  void reportProgress(const Reading& r) override {
    reported.push_back(r);
    if (endsOnReport) ended = true;
  }
  void finish() override {
    ++finished;
    ended = true;
  }
  uint8_t activeConnections() override { return active; }
  std::optional<int64_t> idleLatency() override { return latency; }
  bool addScaledConnection() override {
    ++active;
    ++added;
    if (added >= endsAfterAdds) ended = true;
    return !ended;
  }

  Reading reading;
  bool started = true;
  bool ended = false;
  bool endsOnReport = false;  // the listener's report ends the stage
  std::optional<int64_t> latency = 20 * kMs;
  uint8_t active = 1;
  int endsAfterAdds = 1000;
  int finishedAfterTicks = 1000;
  std::vector<Reading> reported;
  int finished = 0;
  int added = 0;
  int ticks = 0;
};

Config::Scaling scalingOn(uint8_t maxConnections = 22) {
  Config::Scaling scaling;
  scaling.isScalingEnabled = true;
  scaling.scalingFactor = 100000;
  scaling.maxConnections = maxConnections;
  return scaling;
}

// 12.5 MB/s at 20 ms with 100000 bytes per round trip and connection: target 2.
constexpr int64_t kTwoConnections = 12500000;

Reading reading(double progress, bool snapshot = false, int64_t elapsed = 600 * kMs,
                int64_t bandwidth = kTwoConnections) {
  Reading r;
  r.progress = progress;
  r.snapshot.set = snapshot;
  r.elapsed = elapsed;
  r.bandwidth = bandwidth;
  return r;
}

TEST(StageMonitorRulesTest, ATickReportsEndsOrScales) {
  struct Case {
    const char* name;
    Reading reading;
    bool stableStopEnabled = true;
    bool started = true;
    bool ended = false;
    bool endsOnReport = false;
    size_t reports;
    int finished;
    int added;
  };
  const std::vector<Case> cases = {
      {"a running stage", reading(0.3), true, true, false, false, 1, 0, 1},
      // Progress 1.0 ends the stage without a report of that tick.
      {"progress one", reading(1.0), true, true, false, false, 0, 1, 0},
      {"the stable-stop rule holds", reading(0.3, true), true, true, false, false, 1, 1, 0},
      {"the rule is only reported", reading(0.3, true), false, true, false, false, 1, 0, 1},
      {"no count has started", reading(0.3), true, false, false, false, 0, 0, 0},
      {"the stage ended before the tick", reading(1.0), true, true, true, false, 0, 0, 0},
      // The listener may end the stage (a cancel) from its report.
      {"the report ends the stage", reading(0.3, true), true, true, false, true, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    host.reading = c.reading;
    host.started = c.started;
    host.ended = c.ended;
    host.endsOnReport = c.endsOnReport;
    StageMonitor monitor(StageType::Download, scalingOn(), c.stableStopEnabled);
    monitor.tick(host);
    EXPECT_EQ(host.reported.size(), c.reports);
    EXPECT_EQ(host.finished, c.finished);
    EXPECT_EQ(host.added, c.added);
  }
}

TEST(StageMonitorRulesTest, ScalingStopsAddingOnceTheStageEnds) {
  ScriptedHost host;
  host.endsAfterAdds = 2;
  StageMonitor monitor(StageType::Upload, scalingOn(), true);
  // Target 22 from one connection; the stage ends at the second.
  monitor.scale(host, reading(0.1, false, 600 * kMs, 100 * kTwoConnections));
  EXPECT_EQ(host.added, 2);
}

TEST(StageMonitorRulesTest, OnlyTransfersScale) {
  for (StageType type : {StageType::Latency, StageType::Metadata, StageType::LoadedLatency}) {
    SCOPED_TRACE(stageTypeName(type));
    ScriptedHost host;
    StageMonitor monitor(type, scalingOn(), true);
    monitor.scale(host, reading(0.1));
    EXPECT_EQ(host.added, 0);
  }
}

TEST(StageMonitorRulesTest, TheLoopTicksUntilTheStageIsFinished) {
  class CountingTimer : public IntervalTimer {
   public:
    CountingTimer() : IntervalTimer(nullptr, 16666) {}
    uint64_t sleep() override {
      ++sleeps;
      return interval();
    }
    int sleeps = 0;
  };
  ScriptedHost host;
  host.finishedAfterTicks = 3;
  CountingTimer timer;
  StageMonitor monitor(StageType::Download, scalingOn(), true);
  monitor.run(host, timer);
  EXPECT_EQ(host.ticks, 3);
  EXPECT_EQ(timer.sleeps, 3);
}

}  // namespace
}  // namespace Quarn
