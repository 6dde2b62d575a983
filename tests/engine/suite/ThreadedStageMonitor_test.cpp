// The monitor of a threaded stage: combined progress, the end by progress or the
// stable-stop rule, connection scaling, the combined reading.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "engine/suite/ThreadedStage.h"
#include "support/engine/SuiteHarness.h"
#include "support/platform/CaptureLogger.h"

namespace Quarn {
namespace {

using Testing::RecordingProgressListener;
using Testing::ScopedCaptureLogger;
using Testing::ScriptedStage;
using Testing::SuiteHarness;
using Kind = RecordingProgressListener::Kind;

// Checks how a threaded stage is watched, ended, scaled and read, with a fake clock in
// microseconds and tasks that run only when the test runs them. A test starts a one-stage suite
// and usually lets a connection's first byte count start the calculator's clock. It then runs the
// monitor task to its end or calls monitorTick, scaleConnections or buildReading directly. The
// recorded listener events, the scripted connections and the readings show the outcome. Connection
// tasks run before the ticks, since a calculator whose clock has not started gives ticks that do
// nothing.
constexpr uint64_t kMillis = 1000;

class StageMonitorTest : public ::testing::Test {
 protected:
  // Starts a one-stage suite and runs its connection tasks, which start the
  // calculator's clock; the monitor task waits.
  std::shared_ptr<ThreadedStage> startStarted(const Config::Stage& stage) {
    // A count of zero starts the clock without adding to the measured bytes, so the tests' own
    // addBytes calls make up the whole total. The script is set before startNext makes the stage
    // objects.
    h.stages->setScript(stage.type, [](ScriptedStage& s) { s.addBytes(0); });
    h.config.setStages({stage});
    auto threaded = h.startNext();
    // Runs exactly the connection tasks. Whatever was queued after them, such as the monitor and
    // an upload's report companion, stays pending for the test to run.
    for (uint8_t i = 0; i < stage.threadCount; ++i) h.manual->runNext();
    return threaded;
  }

  // Declared before the harness, so it is constructed first and destroyed last and is there for
  // anything logged while the harness is set up or destroyed.
  ScopedCaptureLogger logger;
  SuiteHarness h;
};

// Lets the monitor loop run a one-second stage to its end. The tick that finds progress 1.0 must
// send the final reading as Completed and nothing else, so a listener sees 1.0 exactly once.
TEST_F(StageMonitorTest, ProgressOneEndsTheStageWithoutAProgressReportInThatTick) {
  auto stage = startStarted(SuiteHarness::stage(StageType::Download, 2, 1));
  // Gives the stage something measured. A download whose only count started the clock can end as
  // failed instead of completed.
  h.stages->stages(StageType::Download)[0]->addBytes(1000);
  h.runAll();  // the monitor loop, one interval of fake time per tick
  ASSERT_EQ(h.listener->count(Kind::Completed), 1u);
  const auto events = h.listener->events();
  EXPECT_EQ(events.back().kind, Kind::Completed);
  EXPECT_EQ(events.back().reading.progress, 1.0);
  const auto progress = h.listener->events(Kind::Progress);
  ASSERT_GT(progress.size(), 50u);  // about 60 at 60 reports per second
  // Together with the check of the last event this shows that the ending tick sent no Progress:
  // any such report would carry 1.0.
  for (const auto& event : progress) EXPECT_LT(event.reading.progress, 1.0);
  for (const auto& connection : h.stages->stages()) EXPECT_TRUE(connection->tornDown());
  EXPECT_TRUE(stage->isFinished());
  EXPECT_FALSE(h.suite()->getCurrentStage());

  // The connections now complete as their calculator says; nothing more happens.
  for (const auto& connection : h.stages->stages()) connection->complete();
  EXPECT_EQ(h.listener->ends(), 1u);
}

// Replays on one thread a race between the monitor and a connection. The loop has checked
// isFinished, the connection then ends the stage, and the tick still runs. At 11 s of a 10 s stage
// the tick has its own reason to end the stage, so it must notice that this has already happened.
TEST_F(StageMonitorTest, TheLastConnectionCompletingBetweenCheckAndTickEndsTheStageOnce) {
  auto stage = startStarted(SuiteHarness::stage(StageType::Download, 1, 10));
  h.clock->advance(11000 * kMillis);  // the next tick would see progress 1.0
  h.stages->stages()[0]->addBytes(1000);
  ASSERT_FALSE(stage->isFinished());  // the monitor loop's check
  h.stages->stages()[0]->complete();  // the connection thread, between check and tick
  stage->monitorTick();               // the tick the check let through
  EXPECT_EQ(h.listener->count(Kind::Completed), 1u);
  // The late tick must not report progress either: a listener would otherwise get a Progress after
  // the Completed.
  EXPECT_EQ(h.listener->count(Kind::Progress), 0u);
  h.runAll();
  EXPECT_EQ(h.listener->ends(), 1u);
}

// Ticks at 100 ms and then at 50 ms after the start. The second tick yields two events, the notice
// first, so a listener knows of the clock's jump before it gets a reading affected by it.
TEST_F(StageMonitorTest, AClockGoingBackIsReportedBeforeTheProgressOfTheSameTick) {
  auto stage = startStarted(SuiteHarness::stage(StageType::Download, 1, 10));
  h.clock->advance(100 * kMillis);
  stage->monitorTick();
  // Sets an absolute time, because advance is used here for moving forward only.
  h.clock->setMonotonic(SuiteHarness::kClockStart + 50 * kMillis);
  stage->monitorTick();
  const auto events = h.listener->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Kind::Progress);
  EXPECT_EQ(events[1].kind, Kind::InvalidTimestamp);
  EXPECT_EQ(events[2].kind, Kind::Progress);
  // Ends the stage without a Completed or Failed event; its monitor task is still pending at this
  // point.
  stage->teardown();
}

TEST_F(StageMonitorTest, AnExceptionOnTheMonitorThreadFailsTheStage) {
  // A calculator that never starts gives ticks that do nothing, until the fake
  // timer gives up with an exception.
  h.stages->setTickLimit(20);
  // Does not go through startStarted, whose script would start the calculator's clock.
  h.config.setStages({SuiteHarness::stage(StageType::Download, 1, 10)});
  h.startNext();
  // Returns normally although the monitor's task throws: the exception is caught on the way and
  // becomes the stage's Failed event, which carries the exception's text.
  h.runAll();
  ASSERT_EQ(h.listener->count(Kind::Failed), 1u);
  EXPECT_NE(h.listener->events(Kind::Failed)[0].error.message().find("tick limit"),
            std::string::npos);
}

// One setting of the rule and whether it should end the stage before its time. Enabling the rule
// and enabling its report are separate switches, so a case can have the report without the early
// end.
struct StableStopCase {
  const char* name;
  StageType type;
  bool isEnabled;
  bool isReportEnabled;
  bool endsEarly;
};

// Test lists and failure messages show a case by its name.
void PrintTo(const StableStopCase& c, std::ostream* out) { *out << c.name; }

class StableStopTest : public StageMonitorTest,
                       public ::testing::WithParamInterface<StableStopCase> {};

// Feeds a steady speed into a one-second stage. With the rule enabled, the stage should end soon
// after the second 100 ms step, and the limit of 500 ms leaves room for that. Otherwise only
// progress 1.0 ends it.
TEST_P(StableStopTest, TheRuleEndsTheStageOnlyWhenEnabled) {
  const StableStopCase& c = GetParam();
  Config::Dynamic dynamic;
  // Stable from the second 100 ms step of a steady speed on.
  dynamic.stableStop.fastEmaPeriod = 1;
  dynamic.stableStop.slowEmaPeriod = 1;
  dynamic.stableStop.stopCount = 0;
  dynamic.stableStop.isEnabled = c.isEnabled;
  dynamic.stableStop.isReportEnabled = c.isReportEnabled;
  h.config.setDynamic(dynamic);
  Config::Stage stage = SuiteHarness::stage(c.type, 1, 1);
  // The server report gives the upload case a second calculator, which the end of the stage must
  // complete as well.
  stage.isServerUploadEnabled = c.type == StageType::Upload;
  auto threaded = startStarted(stage);
  auto connection = h.stages->stages(c.type)[0];
  // Adds the same amount on each tick, about 1.2 MB/s at 60 ticks per second, so the speed is
  // steady from the start.
  h.stages->setTickHook([connection](int) { connection->addBytes(20000); });
  h.runAll();

  ASSERT_EQ(h.listener->count(Kind::Completed), 1u);
  const Reading final = h.listener->events(Kind::Completed)[0].reading;
  EXPECT_TRUE(final.snapshot.set);
  // Holds for the early end too, where progress is still below 1.0; a reading's being final
  // therefore cannot be judged by its progress alone.
  EXPECT_TRUE(final.isFinal());
  if (c.endsEarly) {
    EXPECT_LT(final.elapsed, 500000);
    EXPECT_LT(final.progress, 1.0);
  } else {
    EXPECT_EQ(final.progress, 1.0);
  }
  EXPECT_TRUE(threaded->getThroughputCalculator()->isComplete());
  // The pointer may be null, as a stage without the server report need not have this calculator.
  if (auto metadata = threaded->getMetadataCalculator()) {
    EXPECT_TRUE(metadata->isComplete());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StableStopTest,
    ::testing::Values(StableStopCase{"Enabled", StageType::Download, true, false, true},
                      StableStopCase{"OnlyReported", StageType::Download, false, true, false},
                      StableStopCase{"UploadWithServerReport", StageType::Upload, true, false,
                                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// One reading handed to scaleConnections and the number of active connections expected right after
// it. The steps of a case run on the same stage, so each one starts from what the earlier ones
// left.
struct ScalingStep {
  int64_t elapsedMillis;
  double progress;
  int64_t bandwidth;  // bytes per second
  uint8_t connectionsAfter;
};

// The defaults describe a download that is allowed to scale, so a case names only what it changes.
// Being positional, a case that changes a late field must spell out the ones before it.
struct ScalingCase {
  const char* name;
  std::vector<ScalingStep> steps;
  StageType type = StageType::Download;
  bool enabled = true;
  uint8_t maxConnections = 22;
  bool withLatency = true;  // a latency result of 20 ms is stored
};

// Test lists and failure messages show a case by its name.
void PrintTo(const ScalingCase& c, std::ostream* out) { *out << c.name; }

class ScalingTest : public StageMonitorTest, public ::testing::WithParamInterface<ScalingCase> {};

// 12.5 MB/s at 20 ms with 100000 bytes per round trip and connection: target 2.
constexpr int64_t kTwoConnections = 12500000;

// Calls scaleConnections with made-up readings while the monitor task stays pending, so elapsed
// time, progress and speed are exactly those of the case and no tick adds a step of its own.
TEST_P(ScalingTest, ConnectionsFollowTheTarget) {
  const ScalingCase& c = GetParam();
  Config::Scaling scaling;
  scaling.isScalingEnabled = c.enabled;
  scaling.scalingFactor = 100000;
  scaling.maxConnections = c.maxConnections;
  // Only the direction under test gets these settings and the other keeps its defaults, so the
  // upload case shows that an upload reads its own.
  Config::Dynamic dynamic;
  (c.type == StageType::Upload ? dynamic.upload : dynamic.download) = scaling;
  h.config.setDynamic(dynamic);
  auto stage = startStarted(SuiteHarness::stage(c.type, 1, 15));
  // Stored after the stage has started and still effective, so the latency is looked up when
  // scaling is decided, not at the start.
  if (c.withLatency) h.storeLatencyResult(20000);

  for (size_t i = 0; i < c.steps.size(); ++i) {
    const ScalingStep& step = c.steps[i];
    Reading r;
    r.elapsed = step.elapsedMillis * 1000;
    r.progress = step.progress;
    r.bandwidth = step.bandwidth;
    stage->scaleConnections(r);
    // Checked after each step rather than at the end, so a step taken too early is not hidden by a
    // later one that reaches the same count.
    EXPECT_EQ(stage->getActiveConnections(), step.connectionsAfter) << "step " << i;
  }
  auto connections = h.stages->stages(c.type);
  // Starts at 1 because the first connection is the one the stage was started with; those added
  // later must carry the Scaled scope.
  for (size_t i = 1; i < connections.size(); ++i) {
    EXPECT_EQ(connections[i]->scope(), ConnectionScope::Scaled);
  }
  stage->teardown();
}

// Periods are counted from the start of the stage, not from the last step. After a step at 600 ms
// the next is due at 1000 ms, not 1100, so 900 ms adds nothing and 1000 ms goes straight from 2 to
// 5. A step at 1200 ms uses up the periods ending at 500 and 1000, so 1400 ms is too early and
// 1500 ms is due. Progress of exactly 0.5 still allows a step. The capped case has a target of
// 2500 and stops at 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScalingTest,
    ::testing::Values(
        ScalingCase{"TargetTwoAddsOne", {{600, 0.1, kTwoConnections, 2}}},
        ScalingCase{"OneStepPerHalfSecond",
                    {{600, 0.1, kTwoConnections, 2},
                     {900, 0.1, 2 * kTwoConnections, 2},
                     {1000, 0.1, 2 * kTwoConnections, 5}}},
        // 1.2 s with no step before: the step runs and counts 2 periods.
        ScalingCase{
            "ALateStepCountsEveryPeriod",
            {{1200, 0.1, 0, 1}, {1400, 0.1, kTwoConnections, 1}, {1500, 0.1, kTwoConnections, 2}}},
        ScalingCase{"NotBeforeHalfASecond", {{499, 0.1, kTwoConnections, 1}}},
        ScalingCase{"NotAboveHalfTheStage",
                    {{600, 0.51, kTwoConnections, 1}, {1000, 0.5, kTwoConnections, 2}}},
        ScalingCase{"ANegativeElapsedTimeIsIgnored",
                    {{-200, 0.1, kTwoConnections, 1}, {600, 0.1, kTwoConnections, 2}}},
        ScalingCase{"CappedAtMaxConnections",
                    {{600, 0.1, 1000 * kTwoConnections, 3}},
                    StageType::Download,
                    true,
                    3},
        ScalingCase{"NoLatencyResult",
                    {{600, 0.1, kTwoConnections, 1}},
                    StageType::Download,
                    true,
                    22,
                    false},
        ScalingCase{"Disabled", {{600, 0.1, kTwoConnections, 1}}, StageType::Download, false},
        ScalingCase{
            "UploadUsesItsOwnSettings", {{600, 0.1, kTwoConnections, 2}}, StageType::Upload}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the path from a tick's combined reading to a new connection, which the parameterized
// cases skip by calling scaleConnections themselves.
TEST_F(StageMonitorTest, TheMonitorScalesOnItsTicks) {
  Config::Dynamic dynamic;
  dynamic.download.isScalingEnabled = true;
  dynamic.download.scalingFactor = 100000;
  h.config.setDynamic(dynamic);
  auto stage = startStarted(SuiteHarness::stage(StageType::Download, 1, 2));
  h.storeLatencyResult(20000);
  auto first = h.stages->stages()[0];
  // About 12.5 MB/s: target 2, so one scaled connection.
  h.stages->setTickHook([first](int) { first->addBytes(208333); });
  h.manual->runNext();  // the monitor, to the end of the stage
  ASSERT_EQ(h.listener->count(Kind::Completed), 1u);
  auto connections = h.stages->stages(StageType::Download);
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[1]->scope(), ConnectionScope::Scaled);
  // The added connection counts as soon as the stage has added it: its own task was queued behind
  // the monitor and has not run.
  EXPECT_EQ(h.listener->events(Kind::Completed)[0].reading.connectionCount, 2u);
}

// Builds a reading before and after the server's first totals. Until they arrive the client's
// count has to fill in, although the stage asks for the server's method.
TEST_F(StageMonitorTest, AServerMeasuredUploadReadsTheServerOnceItHasReported) {
  Config::Stage upload = SuiteHarness::stage(StageType::Upload, 1, 10);
  upload.isServerUploadEnabled = true;
  upload.measureMethod = Config::kMeasureMethodServer;
  auto stage = startStarted(upload);
  h.clock->advance(1000 * kMillis);
  h.stages->stages(StageType::Upload)[0]->addBytes(1000000);
  // Packet counts go to the client's calculator only, yet they must appear in the reading that
  // carries the server's bytes.
  stage->getThroughputCalculator()->updatePacketCounts(100, 90, 0, 99);
  stage->getThroughputCalculator()->update(0, false);

  Reading before = stage->buildReading();
  EXPECT_EQ(before.measureMethod, Config::kMeasureMethodClient);
  EXPECT_FALSE(before.alternate);

  stage->getMetadataCalculator()->setTotals(900000, 1000000);
  // The two counts change places: the server's 900000 bytes lead and the client's 1000000 move to
  // the alternate, while packet counts and start time stay in the main reading.
  Reading after = stage->buildReading();
  EXPECT_EQ(after.measureMethod, Config::kMeasureMethodServer);
  EXPECT_EQ(after.bytes, 900000u);
  EXPECT_EQ(after.stageType, StageType::Upload);
  EXPECT_EQ(after.packetsSent, 100);
  EXPECT_EQ(after.packetsReceived, 90);
  EXPECT_EQ(after.packetsMaxId, 99);
  EXPECT_EQ(after.startTime, SuiteHarness::kClockStart);
  ASSERT_TRUE(after.alternate);
  EXPECT_EQ(after.alternate->bytes, 1000000u);
  EXPECT_EQ(after.alternate->measureMethod, Config::kMeasureMethodClient);
  stage->teardown();
}

// Leaves the measure method at its default, which reads as the client's. The server's totals then
// appear only beside the main count and never replace it.
TEST_F(StageMonitorTest, AClientMeasuredUploadCarriesTheServerCountAsAlternate) {
  Config::Stage upload = SuiteHarness::stage(StageType::Upload, 1, 10);
  upload.isServerUploadEnabled = true;
  auto stage = startStarted(upload);
  h.clock->advance(1000 * kMillis);
  stage->getMetadataCalculator()->setTotals(900000, 1000000);
  Reading r = stage->buildReading();
  EXPECT_EQ(r.measureMethod, Config::kMeasureMethodClient);
  ASSERT_TRUE(r.alternate);
  EXPECT_EQ(r.alternate->bytes, 900000u);
  stage->teardown();
}

// The client's count over one second beside a server-measured upload; what
// the server then reports decides whose count the stage's reading carries.
TEST_F(StageMonitorTest, TheServersCountStandsOnlyWhileItCanBeTrue) {
  constexpr uint64_t kClientBytes = 10000000;
  // The server's count may exceed what the client has recorded as sent, because writes in progress
  // are not recorded yet. The allowance lies between two and four of these writes: with 10000000
  // bytes sent, a count of 12097152 stands and 14194304 does not.
  constexpr uint64_t kLargestWrite = 1 << 20;
  struct Case {
    const char* name;
    uint64_t countedBytes;  // handed to the client's calculator
    uint64_t sentBytes;     // written by the client, counted or not
    uint64_t serverBytes;
    bool failReport;  // the report companion fails
    bool serverStands;
  };
  // The comparison is with the bytes sent, not with those counted. In the third case only 44 bytes
  // were counted, but 80000000 were sent, so a server count of 80000000 is believable.
  const Case cases[] = {
      {"a count the client could have sent", kClientBytes, kClientBytes,
       kClientBytes + 2 * kLargestWrite, false, true},
      {"the warm-up's bytes count as sent", kClientBytes, kClientBytes + 6000000,
       kClientBytes + 6000000, false, true},
      // Early in a fast stage the connections have written far more than they
      // have handed over yet.
      {"bytes written but not yet handed over", 44, 80000000, 80000000, false, true},
      {"far more than the client sent", kClientBytes, kClientBytes, 9223372036854775807ull, false,
       false},
      {"more than the writes in progress", kClientBytes, kClientBytes,
       kClientBytes + 4 * kLargestWrite, false, false},
      {"a report stream that failed", kClientBytes, kClientBytes, kClientBytes, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own logger and harness; a warning logged for one case would otherwise
    // satisfy the check of the next.
    ScopedCaptureLogger caseLogger;
    SuiteHarness harness;
    Config::Stage upload = SuiteHarness::stage(StageType::Upload, 1, 10);
    upload.isServerUploadEnabled = true;
    upload.measureMethod = Config::kMeasureMethodServer;
    harness.stages->setScript(StageType::Upload, [](ScriptedStage& s) { s.addBytes(0); });
    harness.config.setStages({upload});
    auto stage = harness.startNext();
    harness.manual->runNext();  // the upload connection starts the clock
    harness.manual->runNext();  // the report companion
    auto connection = harness.stages->stages(StageType::Upload)[0];
    // Raises the connection's count of written bytes without telling the calculator, which is how
    // warm-up bytes and writes not yet handed over look to the stage.
    connection->request().sentBytes->fetch_add(c.sentBytes);
    harness.clock->advance(1000 * kMillis);
    connection->addBytes(c.countedBytes);
    stage->getMetadataCalculator()->setTotals(c.serverBytes, 1000000);
    if (c.failReport) {
      // The companion's failure leaves the stage running but discredits its count. The number
      // itself equals the bytes sent, so the failure alone is the reason for dropping it.
      harness.stages->stages(StageType::Metadata)[0]->fail(Error(9, "the stream broke"));
    }

    const Reading r = stage->buildReading();
    EXPECT_EQ(r.measureMethod,
              c.serverStands ? Config::kMeasureMethodServer : Config::kMeasureMethodClient);
    EXPECT_EQ(r.bytes, c.serverStands ? c.serverBytes : c.countedBytes);
    EXPECT_EQ(caseLogger->contains("The server's upload count is not used"), !c.serverStands);
    if (!c.serverStands) {
      EXPECT_FALSE(r.alternate);  // the false count goes nowhere
    }
    // Once dropped, the server's count does not come back.
    stage->getMetadataCalculator()->setTotals(c.countedBytes, 1000000);
    // The new total is one the client could have sent, so in the dropped cases only a remembered
    // refusal keeps the reading on the client's count.
    EXPECT_EQ(stage->buildReading().measureMethod, r.measureMethod);
    stage->teardown();
  }
}

// A server-measured upload of one connection whose client writes `rate` bytes
// a second with `queued` of them always waiting in the send queue; what the
// server reports at each 100 ms decides whether its count is the result.
TEST_F(StageMonitorTest, TheServersReportIsHeldToWhatTheClientSaw) {
  constexpr int64_t kMs = 1000;
  constexpr int64_t kTick = 100 * kMs;
  constexpr int64_t kWarmUp = 400 * kMs;  // stage start to the client's first count
  constexpr uint64_t kFast = 100000000;   // bytes per second
  constexpr uint64_t kSlow = 1000000;
  constexpr uint64_t kMiB = 1 << 20;
  struct Report {
    uint64_t bytes;
    int64_t elapsed;  // µs
  };
  // What the server received by a time (µs of the client's count), as it reports it.
  using ReportAt = std::function<std::optional<Report>(int64_t t, uint64_t acknowledged)>;
  struct Case {
    const char* name;
    uint64_t rate;
    uint64_t queued;
    int64_t seconds;  // of the client's count, in a stage of 10
    ReportAt report;
    const char* refusal;  // nullptr: the server's count stands
  };
  // The server counts from its first pass, which began before the client's
  // count did (the warm-up).
  const int64_t ahead = 300 * kMs;
  const Case cases[] = {
      {"what arrived", kFast, 4 * kMiB, 3,
       [=](int64_t t, uint64_t acked) {
         return Report{acked, t + ahead};
       },
       nullptr},
      {"a server that reads behind its receive buffer", kFast, 4 * kMiB, 3,
       [=](int64_t t, uint64_t acked) {
         return Report{acked > 6 * kMiB ? acked - 6 * kMiB : 0, t + ahead};
       },
       nullptr},
      // A queue of 4 MB at 1 MB/s: reports wait four seconds behind it.
      {"a slow link whose queue holds seconds", kSlow, 4 * kMiB, 9,
       [=](int64_t t, uint64_t) -> std::optional<Report> {
         const int64_t made = t - 4000 * kMs;
         if (made <= 0) return std::nullopt;
         const uint64_t sent = kSlow * static_cast<uint64_t>(made) / 1000000;
         return Report{sent > 4 * kMiB ? sent - 4 * kMiB : 0, made + ahead};
       },
       nullptr},
      {"a stream that ends a little before the stage", kFast, 4 * kMiB, 3,
       [=](int64_t t, uint64_t acked) -> std::optional<Report> {
         if (t > 2200 * kMs) return std::nullopt;
         return Report{acked, t + ahead};
       },
       nullptr},
      {"half of what arrived", kFast, 4 * kMiB, 3,
       [=](int64_t t, uint64_t acked) {
         return Report{acked / 2, t + ahead};
       },
       "while its acknowledgements show at least"},
      {"a quarter of it", kFast, 4 * kMiB, 3,
       [=](int64_t t, uint64_t acked) {
         return Report{acked / 4, t + ahead};
       },
       "while its acknowledgements show at least"},
      {"more time than the stage has run", kFast, 4 * kMiB, 3,
       [=](int64_t, uint64_t) {
         return Report{1, 3000 * kMs};
       },
       "ms of upload"},
      {"silent after its first report", kFast, 4 * kMiB, 3,
       [=](int64_t t, uint64_t acked) -> std::optional<Report> {
         if (t > kTick) return std::nullopt;
         return Report{acked, t + ahead};
       },
       "the server's last report covers 400 ms of the 3000 ms upload"},
      {"its first report over and over", kFast, 4 * kMiB, 3,
       [=](int64_t, uint64_t) {
         return Report{2000000, 16 * kMs};
       },
       "the server's last report covers 16 ms of the 3000 ms upload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCaptureLogger caseLogger;
    SuiteHarness harness;
    Config::Stage upload = SuiteHarness::stage(StageType::Upload, 1, 10);
    upload.isServerUploadEnabled = true;
    upload.measureMethod = Config::kMeasureMethodServer;
    harness.config.setStages({upload});
    auto stage = harness.startNext();
    harness.manual->runNext();  // the upload connection
    harness.manual->runNext();  // the report companion
    auto connection = harness.stages->stages(StageType::Upload)[0];
    auto report = stage->getMetadataCalculator();
    harness.clock->advance(static_cast<uint64_t>(kWarmUp));
    connection->addBytes(0);  // the client's count begins

    for (int64_t t = kTick; t <= c.seconds * 1000 * kMs; t += kTick) {
      harness.clock->advance(static_cast<uint64_t>(kTick));
      const uint64_t written = c.rate * static_cast<uint64_t>(t + kWarmUp) / 1000000;
      const uint64_t queued = std::min(c.queued, written);
      connection->request().sentBytes->store(written);
      // Windows of 6 MiB: what the server's buffers may hold unread.
      connection->setDelivery(Delivery{written - queued, queued, queued, 6 << 20});
      connection->addBytes(c.rate * static_cast<uint64_t>(kTick) / 1000000);
      if (const std::optional<Report> r = c.report(t, written - queued)) {
        report->setTotals(r->bytes, r->elapsed);
      }
      stage->monitorTick();
    }
    connection->complete();

    ASSERT_EQ(harness.listener->count(Kind::Completed), 1u);
    const Reading result = harness.listener->events(Kind::Completed)[0].reading;
    EXPECT_EQ(result.measureMethod,
              c.refusal ? Config::kMeasureMethodClient : Config::kMeasureMethodServer);
    EXPECT_EQ(caseLogger->contains("The server's upload count is not used"), c.refusal != nullptr);
    if (c.refusal) {
      EXPECT_TRUE(caseLogger->contains(c.refusal));
      EXPECT_FALSE(result.alternate);
      // A claim of more time than the stage ran must not end it by the server's clock.
      EXPECT_EQ(result.elapsed, c.seconds * 1000 * kMs);
    }
  }
}

// An upload whose rate ramps up over its first second: however the server's
// count ends (used, refused while the stage runs, refused at its end), the
// client's figure is the same one, by the same rule.
TEST_F(StageMonitorTest, OneRuleForTheFigureWhicheverCountStands) {
  constexpr int64_t kMs = 1000;
  constexpr int64_t kTick = 20 * kMs;
  constexpr double kRate = 10e6;  // bytes per second once the ramp is over
  // The client's count by `t` µs: a linear ramp to the rate over the first second.
  auto counted = [](int64_t t) {
    const double s = static_cast<double>(t) / 1e6;
    return s < 1.0 ? kRate * s * s / 2 : kRate * (s - 0.5);
  };
  struct Report {
    uint64_t bytes;
    int64_t elapsed;
  };
  struct Case {
    const char* name;
    bool serverCount;  // the server reports at all
    // What the server reports at `t` (what arrived by then): none to stay quiet.
    std::function<std::optional<Report>(int64_t t, uint64_t arrived)> report;
    const char* refusal;
  };
  const Case cases[] = {
      {"the client's count alone", false, nullptr, nullptr},
      {"a report refused while the stage runs", true,
       [](int64_t t, uint64_t arrived) -> std::optional<Report> {
         return Report{arrived / 4, t + 300 * kMs};
       },
       "while its acknowledgements show at least"},
      {"a report refused at the stage's end", true,
       [](int64_t t, uint64_t arrived) -> std::optional<Report> {
         if (t > 200 * kMs) return std::nullopt;
         return Report{arrived, t + 300 * kMs};
       },
       "the server's last report covers"},
  };
  std::vector<int64_t> figures;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCaptureLogger caseLogger;
    SuiteHarness harness;
    Config::Stage upload = SuiteHarness::stage(StageType::Upload, 1, 4);
    upload.isServerUploadEnabled = c.serverCount;
    upload.measureMethod = Config::kMeasureMethodServer;
    harness.config.setStages({upload});
    auto stage = harness.startNext();
    harness.manual->runNext();                     // the upload connection
    if (c.serverCount) harness.manual->runNext();  // the report companion
    auto connection = harness.stages->stages(StageType::Upload)[0];
    // The server counts from its first pass, before the warm-up the client's count skips.
    harness.clock->advance(static_cast<uint64_t>(400 * kMs));
    connection->addBytes(0);  // the client's count begins
    uint64_t handed = 0;
    for (int64_t t = kTick; harness.listener->count(Kind::Completed) == 0 && t < 6000 * kMs;
         t += kTick) {
      harness.clock->advance(static_cast<uint64_t>(kTick));
      const auto arrived = static_cast<uint64_t>(counted(t));
      connection->request().sentBytes->store(arrived);
      connection->setDelivery(Delivery{arrived, 0, 0, 1 << 20});
      connection->addBytes(arrived - handed);
      handed = arrived;
      if (c.report) {
        if (const std::optional<Report> r = c.report(t, arrived)) {
          stage->getMetadataCalculator()->setTotals(r->bytes, r->elapsed);
        }
      }
      stage->monitorTick();
    }
    ASSERT_EQ(harness.listener->count(Kind::Completed), 1u);
    const Reading result = harness.listener->events(Kind::Completed)[0].reading;
    EXPECT_EQ(result.measureMethod, Config::kMeasureMethodClient);
    if (c.refusal) {
      EXPECT_TRUE(caseLogger->contains(c.refusal));
    }
    // The ramp is left out: the figure is the rate after it, not bytes over the stage.
    EXPECT_NEAR(static_cast<double>(result.bandwidth), kRate, 0.01 * kRate);
    EXPECT_LT(static_cast<double>(result.bytes) * 1e6 / static_cast<double>(result.elapsed),
              0.9 * kRate);
    EXPECT_FALSE(result.samples.empty());
    figures.push_back(result.bandwidth);
  }
  EXPECT_NEAR(static_cast<double>(figures[1]), static_cast<double>(figures[0]), 0.002 * kRate);
  EXPECT_NEAR(static_cast<double>(figures[2]), static_cast<double>(figures[0]), 0.002 * kRate);
}

TEST_F(StageMonitorTest, AResultsSpeedIsItsBytesOverItsTime) {
  struct Case {
    const char* name;
    StageType type;
    uint64_t serverBytes;  // 0: no server count
    uint32_t method;
    uint64_t bytes;
    int64_t bandwidth;
  };
  // The client moves 1000 bytes a second for 3 s, then 9000 a second for 3 s:
  // the calculator's estimate follows the recent rate, the result is the
  // average of 5000 bytes per second (the first 3 s are no ramp, but a steady
  // stretch at a lower rate).
  const Case cases[] = {
      {"download", StageType::Download, 0, Config::kMeasureMethodClient, 30000, 5000},
      {"upload, the server's count", StageType::Upload, 24000, Config::kMeasureMethodServer, 24000,
       4000},
      {"upload, a server that counted nothing", StageType::Upload, 0, Config::kMeasureMethodClient,
       30000, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SuiteHarness harness;
    Config::Stage config = SuiteHarness::stage(c.type, 1, 10);
    config.isServerUploadEnabled = c.type == StageType::Upload;
    config.measureMethod = Config::kMeasureMethodServer;
    harness.stages->setScript(c.type, [](ScriptedStage& s) { s.addBytes(0); });
    harness.config.setStages({config});
    harness.startNext();
    harness.manual->runNext();
    if (config.isServerUploadEnabled) harness.manual->runNext();
    auto connection = harness.stages->stages(c.type)[0];
    std::shared_ptr<ThreadedStage> stage = harness.suite()->getCurrentStage();
    // Counted and updated every tenth of a second, as the monitor does.
    for (int tenth = 1; tenth <= 60; ++tenth) {
      harness.clock->advance(100 * kMillis);
      connection->addBytes(tenth <= 30 ? 100 : 900);
      stage->getThroughputCalculator()->update(0, false);
    }
    // The estimate leans to the recent rate.
    ASSERT_GT(stage->getThroughputCalculator()->getReading().bandwidth, 6000);
    // A server that counted nothing reports nought bytes in six seconds.
    if (config.isServerUploadEnabled) {
      stage->getMetadataCalculator()->setTotals(c.serverBytes, 6000000);
    }
    connection->complete();

    ASSERT_EQ(harness.listener->count(Kind::Completed), 1u);
    const Reading r = harness.listener->events(Kind::Completed)[0].reading;
    EXPECT_EQ(r.measureMethod, c.method);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.elapsed, 6000000);
    EXPECT_EQ(r.bandwidth, c.bandwidth);
    if (r.alternate) {
      EXPECT_EQ(r.alternate->bandwidth,
                static_cast<int64_t>(r.alternate->bytes * 1000000 / r.alternate->elapsed));
    }
  }
}

// Separates a transfer that measured nothing from one that never moved anything. A started clock
// or written bytes count as movement, and with nothing measured the stage fails with code 3 for
// the download and 4 for the upload. With neither sign of movement it completes.
TEST_F(StageMonitorTest, ATransferThatMovedDataButMeasuredNoneFails) {
  struct Case {
    const char* name;
    StageType type;
    bool startsClock;    // the first count, which only starts the clock
    uint64_t sentBytes;  // written, never counted
    uint32_t code;       // 0: the stage completes
  };
  const Case cases[] = {
      {"a download whose only count started the clock", StageType::Download, true, 0, 3},
      {"an upload that only warmed up", StageType::Upload, false, 500000, 4},
      {"a download that never moved anything", StageType::Download, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SuiteHarness harness;
    // The script borrows the case by reference; the harness that holds it is destroyed in the same
    // pass of the loop.
    harness.stages->setScript(c.type, [&c](ScriptedStage& s) {
      if (c.startsClock) s.addBytes(0);
    });
    harness.config.setStages({SuiteHarness::stage(c.type, 1, 10)});
    harness.startNext();
    harness.manual->runNext();
    auto connection = harness.stages->stages(c.type)[0];
    connection->request().sentBytes->fetch_add(c.sentBytes);
    harness.clock->advance(2000 * kMillis);
    connection->complete();

    // Both counts are checked, so a stage that reported a failure and a completion would not pass.
    EXPECT_EQ(harness.listener->count(Kind::Failed), c.code != 0 ? 1u : 0u);
    EXPECT_EQ(harness.listener->count(Kind::Completed), c.code != 0 ? 0u : 1u);
    if (c.code != 0) {
      const Error error = harness.listener->events(Kind::Failed)[0].error;
      EXPECT_EQ(error.code(), c.code);
      EXPECT_NE(error.message().find("moved data but measured none"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace Quarn
