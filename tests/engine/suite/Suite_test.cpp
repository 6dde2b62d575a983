// The suite: stage chaining, stage results, cancelling, connection strategies,
// command-cipher modes and the lock order between the suite and its stages.
#include "engine/suite/Suite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/protocol/AESEncryptor.h"
#include "engine/suite/ThreadedStage.h"
#include "support/engine/SuiteHarness.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/FakeAcceleratorDevice.h"
#include "support/platform/LockOrderRecorder.h"

namespace Quarn {
namespace {

using Testing::CaptureLogger;
using Testing::FakeAcceleratorDevice;
using Testing::LockOrderRecorder;
using Testing::ManualThreadFactory;
using Testing::RecordingProgressListener;
using Testing::ScopedCaptureLogger;
using Testing::ScriptedStage;
using Testing::SuiteHarness;
using Kind = RecordingProgressListener::Kind;

// The info lines of the suite, in order.
std::vector<std::string> stageLines(CaptureLogger& logger) {
  std::vector<std::string> lines;
  for (const auto& line : logger.lines()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test: a
    // line with "Stage" further in is left out. "Starting stage" needs its own test because it
    // begins differently.
    if (line.message.rfind("Stage", 0) == 0 || line.message.rfind("Starting stage", 0) == 0) {
      lines.push_back(line.message);
    }
  }
  return lines;
}

// Latency, download and upload, each transfer one second long; the calculators
// start as soon as a connection runs.
void configureThreeStages(SuiteHarness& h) {
  // The second argument is the number of connections and the third the length in seconds. The lock
  // order test below picks the upload out of this list by index 2, so the order matters there too.
  h.config.setStages({SuiteHarness::stage(StageType::Latency, 1),
                      SuiteHarness::stage(StageType::Download, 2, 1),
                      SuiteHarness::stage(StageType::Upload, 2, 1)});
  h.stages->setScript(StageType::Latency, [](ScriptedStage& s) {
    // The stage ends inside its own script, with a latency of 20000 that the tests read back
    // through getStageResult.
    s.complete(Reading(20000, 20000, 0, 0, 0, 0, 0, Error(), 1.0));
  });
  // The clock starts, then the first count: a transfer that measured nothing would fail.
  auto transfer = [](ScriptedStage& s) {
    s.addBytes(0);
    s.addBytes(1000);
  };
  h.stages->setScript(StageType::Download, transfer);
  h.stages->setScript(StageType::Upload, transfer);
}

// The runner's listener: the next stage from the completing thread, until the last.
void chainFromListener(SuiteHarness& h) {
  // The hook is stored in the listener, so a shared pointer captured here would keep the suite
  // alive for as long as the listener holds the hook.
  std::weak_ptr<Suite> weak = h.suite();
  h.listener->setCompletedHook([weak](const Reading&) {
    auto suite = weak.lock();
    // The index counts from zero, so index plus one equals the number of stages at the last one.
    // With three stages, the download ends at index 1 and 3 differs from 2, so the upload starts;
    // the upload ends at index 2, and the chain stops.
    if (suite && suite->getConfig().getStages().size() != suite->getCurrentStageIndex() + 1) {
      suite->startNextStage();
    }
  });
}

// The logger is declared before the harness, so it is constructed first and destroyed last, and
// lines logged while the harness is built or torn down are still captured.
class SuiteTest : public ::testing::Test {
 protected:
  ScopedCaptureLogger logger;
  SuiteHarness h;
};

TEST_F(SuiteTest, BeforeAnyStageThereIsNoCurrentStage) {
  h.config.setStages({SuiteHarness::stage(StageType::Latency)});
  // 0xFFFFFFFF marks that no stage has started. It must not be used as an index into the stage
  // list.
  EXPECT_EQ(h.suite()->getCurrentStageIndex(), 0xFFFFFFFFu);
  EXPECT_EQ(h.suite()->getCurrentStageType(), StageType::None);
  EXPECT_FALSE(h.suite()->getCurrentStage());
  EXPECT_FALSE(h.suite()->getStageResult(StageType::Latency));
}

TEST_F(SuiteTest, ThreeStagesChainedFromTheListenerRunInOrder) {
  configureThreeStages(h);
  chainFromListener(h);
  // This starts the latency stage alone. The download and the upload are started by the hook, from
  // inside runAll, as the stage before them completes.
  h.suite()->startNextStage();
  h.runAll();

  const auto completed = h.listener->events(Kind::Completed);
  ASSERT_EQ(completed.size(), 3u);
  EXPECT_EQ(completed[0].reading.stageType, StageType::Latency);
  EXPECT_EQ(completed[1].reading.stageType, StageType::Download);
  EXPECT_EQ(completed[2].reading.stageType, StageType::Upload);
  EXPECT_EQ(h.listener->count(Kind::Failed), 0u);
  // These lines number the stages from one, while getCurrentStageIndex counts from zero. Comparing
  // the whole list also shows that a stage logs its completion before the next one logs its start.
  EXPECT_EQ(stageLines(*logger),
            (std::vector<std::string>{"Starting stage 1 of type 2", "Stage 1 completed",
                                      "Starting stage 2 of type 3", "Stage 2 completed",
                                      "Starting stage 3 of type 4", "Stage 3 completed"}));
  for (StageType type : {StageType::Latency, StageType::Download, StageType::Upload}) {
    EXPECT_TRUE(h.suite()->getStageResult(type)) << stageTypeName(type);
  }
  EXPECT_EQ(h.suite()->getStageResult(StageType::Latency)->latency, 20000);
  EXPECT_FALSE(h.suite()->getStageResult(StageType::PacketLoss));
  // Nothing of a stage is left running into the next one.
  for (const auto& stage : h.stages->stages()) EXPECT_TRUE(stage->tornDown());

  // Every stage has started: nothing more happens, nothing more is logged.
  const size_t lines = logger->lines().size();
  h.suite()->startNextStage();
  EXPECT_EQ(h.suite()->getCurrentStageIndex(), 2u);
  EXPECT_EQ(h.suite()->getCurrentStageType(), StageType::Upload);
  EXPECT_EQ(logger->lines().size(), lines);
  EXPECT_EQ(h.manual->pendingCount(), 0u);
}

TEST_F(SuiteTest, TheResultOfTwoStagesOfOneTypeIsTheSecond) {
  h.config.setStages(
      {SuiteHarness::stage(StageType::Latency), SuiteHarness::stage(StageType::Latency)});
  // The script holds this local by reference and raises it after each run: the first stage reports
  // 10000, the second 20000. Both run inside runAll, while the local still exists.
  int latency = 10000;
  h.stages->setScript(StageType::Latency, [&latency](ScriptedStage& s) {
    s.complete(Reading(latency, latency, 0, 0, 0, 0, 0, Error(), 1.0));
    latency += 10000;
  });
  chainFromListener(h);
  h.suite()->startNextStage();
  h.runAll();
  ASSERT_EQ(h.listener->count(Kind::Completed), 2u);
  // Results are looked up by type, not by position, so one value is left for the two stages. 20000
  // shows that the later result replaced the earlier.
  EXPECT_EQ(h.suite()->getStageResult(StageType::Latency)->latency, 20000);
}

TEST_F(SuiteTest, CancellingTheSecondStageStartsItAgainNext) {
  configureThreeStages(h);
  h.suite()->startNextStage();
  // No chaining hook is set in this test, so runAll stops after the latency stage and the download
  // starts only when the test asks for it.
  h.runAll();  // the latency stage completes
  auto first = h.startNext();
  ASSERT_TRUE(first);
  EXPECT_EQ(h.suite()->getCurrentStageIndex(), 1u);

  h.suite()->cancelCurrentStage();
  // The number here equals the zero-based index of the download, 1; its start line counts from
  // one.
  EXPECT_TRUE(logger->contains("Stage 1 cancelled"));
  EXPECT_FALSE(h.suite()->getCurrentStage());
  // The cancel moves the index back from 1 to 0. The next start moves on by one and so reaches the
  // download again instead of skipping to the upload.
  EXPECT_EQ(h.suite()->getCurrentStageIndex(), 0u);
  // Taken before the restart, so the list holds the connections of the cancelled attempt and none
  // of the new one.
  auto cancelled = h.stages->stages(StageType::Download);
  for (const auto& stage : cancelled) EXPECT_TRUE(stage->tornDown());

  auto again = h.startNext();
  ASSERT_TRUE(again);
  // The test still holds the first stage, so its memory cannot have been reused and different
  // pointers do mean different stages.
  EXPECT_NE(again, first);
  EXPECT_EQ(again->getType(), StageType::Download);
  EXPECT_EQ(h.suite()->getCurrentStageIndex(), 1u);

  // The cancelled stage's late reports and a late finish change nothing.
  for (const auto& stage : cancelled) stage->complete();
  // The suite has to compare the stage it is told about with its current one. If it acted on any
  // finish, this call would end the new download before it had run. The count of 1 below is the
  // latency stage.
  h.suite()->onStageFinished(first.get());
  EXPECT_EQ(h.suite()->getCurrentStage(), again);
  EXPECT_EQ(h.listener->count(Kind::Completed), 1u);
  h.runAll();  // the new stage runs to its end
  EXPECT_EQ(h.listener->count(Kind::Completed), 2u);
  EXPECT_EQ(h.listener->events(Kind::Completed)[1].reading.stageType, StageType::Download);
}

TEST_F(SuiteTest, ThePacketLossMeasurementComesWithTheFirstStageAndGoesWithACancel) {
  h.stages->setPacketLoss(true);
  h.config.setStages({SuiteHarness::stage(StageType::Latency)});
  EXPECT_FALSE(h.suite()->getPacketLossOperation());
  h.startNext();
  auto first = h.suite()->getPacketLossOperation();
  EXPECT_TRUE(first);
  // The cancel takes the index back to the state before any stage, so the next start is a first
  // start again and creates another measurement.
  h.suite()->cancelCurrentStage();
  EXPECT_FALSE(h.suite()->getPacketLossOperation());
  h.startNext();  // the first stage again, with a new measurement
  auto second = h.suite()->getPacketLossOperation();
  EXPECT_TRUE(second);
  EXPECT_NE(second, first);
}

TEST_F(SuiteTest, CancelWithoutAStageDoesNothing) {
  h.config.setStages({SuiteHarness::stage(StageType::Latency)});
  h.suite()->cancelCurrentStage();
  // The step back of a cancel must not happen here: one less than 0xFFFFFFFF would no longer read
  // as "no stage".
  EXPECT_EQ(h.suite()->getCurrentStageIndex(), 0xFFFFFFFFu);
  EXPECT_FALSE(logger->contains("cancelled"));
}

TEST_F(SuiteTest, AStageWithoutAStrategyForItsScopeFailsWithoutStarting) {
  Config::Stage stage = SuiteHarness::stage(StageType::Latency);
  // Only the scaled scope is taken away. Its absence alone is enough to refuse the stage, even
  // though no connection has been scaled yet.
  stage.connectionStrategies.erase(ConnectionScope::Scaled);
  h.config.setStages({stage});
  h.suite()->startNextStage();
  // No task is run before this check: the failure reaches the listener within startNextStage
  // itself. The index stays at its "no stage" value and the factory is never asked for a
  // connection.
  ASSERT_EQ(h.listener->count(Kind::Failed), 1u);
  EXPECT_EQ(h.listener->events(Kind::Failed)[0].error.message(),
            "No connection strategy defined for scope scaled");
  EXPECT_EQ(h.suite()->getCurrentStageIndex(), 0xFFFFFFFFu);
  EXPECT_TRUE(h.stages->stages().empty());
}

TEST_F(SuiteTest, ConnectionStrategyLookups) {
  auto lookup = [](ConnectionScope scope) {
    return std::make_shared<const Config::LookupConnectionStrategy>(scope);
  };
  auto roundRobin = std::make_shared<const Config::RoundRobinConnectionStrategy>(2, 0);
  Config::Stage stage = SuiteHarness::stage(StageType::Download);
  auto suite = h.suite();
  const auto& servers = h.config.getServers();

  // The scaled scope has no servers of its own and is resolved through the initial one, which ends
  // at the round robin. Reconnect has no entry, so asking for it throws.
  stage.connectionStrategies = {{ConnectionScope::Initial, roundRobin},
                                {ConnectionScope::Scaled, lookup(ConnectionScope::Initial)}};
  EXPECT_TRUE(suite->createConnectionResolver(servers, stage, ConnectionScope::Scaled));
  EXPECT_THROW(suite->createConnectionResolver(servers, stage, ConnectionScope::Reconnect),
               Config::ConfigurationError);

  // A lookup that leads back to itself is refused, not followed for ever.
  stage.connectionStrategies = {{ConnectionScope::Initial, lookup(ConnectionScope::Scaled)},
                                {ConnectionScope::Scaled, lookup(ConnectionScope::Initial)}};
  EXPECT_THROW(suite->createConnectionResolver(servers, stage, ConnectionScope::Initial),
               Config::ConfigurationError);
  // The message is compared as well as the type, hence a try block instead of EXPECT_THROW.
  try {
    stage.connectionStrategies.clear();
    suite->createConnectionResolver(servers, stage, ConnectionScope::Reconnect);
    ADD_FAILURE() << "no exception";
  } catch (const Config::ConfigurationError& error) {
    EXPECT_STREQ(error.what(), "No connection strategy defined for scope reconnect");
  }
}

TEST_F(SuiteTest, StageCiphersStartInTheSuiteCiphersModes) {
  auto suite = h.suite();
  auto plain = suite->createCommandEncryptor();
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->isAesEnabled());
  EXPECT_EQ(plain->getRotationShift(), 0u);

  // The mode is read when a stage cipher is created, so this affects the ciphers made from here
  // on.
  suite->enableCommandEncryption(std::make_shared<AESEncryptor>());
  auto enciphered = suite->createCommandEncryptor();
  EXPECT_TRUE(enciphered->isAesEnabled());
  EXPECT_TRUE(enciphered->getEncryptor());
  EXPECT_EQ(enciphered->getRotationShift(), 0u);

  suite->disableCommandAes();
  EXPECT_FALSE(suite->createCommandEncryptor()->isAesEnabled());
  EXPECT_TRUE(enciphered->isAesEnabled());  // an existing stage cipher keeps its mode
}

TEST_F(SuiteTest, WithRotationEveryStageCipherCopiesTheSuiteShiftUntilADowngrade) {
  h.config.setCommandRotationEnabled(true);
  auto suite = h.suite();
  // A shift of 0 is what a cipher reports with rotation off, so a drawn shift has to be at least 1
  // to be told apart from it.
  const uint8_t shift = suite->createCommandEncryptor()->getRotationShift();
  EXPECT_GE(shift, 1u);
  EXPECT_LE(shift, 25u);
  EXPECT_EQ(suite->createCommandEncryptor()->getRotationShift(), shift);
  for (int i = 0; i < 50; ++i) {
    const uint8_t drawn = suite->nextRotationShift();
    EXPECT_GE(drawn, 1u);
    EXPECT_LE(drawn, 25u);
  }
  suite->disableCommandRotation();
  EXPECT_EQ(suite->createCommandEncryptor()->getRotationShift(), 0u);
}

// One fake device and the expected outcome. A negative openResult is a failed open; otherwise it
// is the descriptor that the open returns.
struct AcceleratorCase {
  const char* name;
  int openResult;
  int apiLevel;
  bool present;
};

// Test lists and failure messages show a case by its name.
void PrintTo(const AcceleratorCase& c, std::ostream* out) { *out << c.name; }

class SuiteAcceleratorTest : public ::testing::TestWithParam<AcceleratorCase> {};

TEST_P(SuiteAcceleratorTest, TheModuleIsProbedOnceAtConstruction) {
  const AcceleratorCase& c = GetParam();
  ScopedCaptureLogger logger;
  auto device = std::make_shared<FakeAcceleratorDevice>();
  device->setOpenResult(c.openResult, c.openResult < 0 ? ENOENT : 0);
  device->setApiLevel(c.apiLevel);
  auto threads = std::make_shared<ManualThreadFactory>();
  // The probe runs in the constructor, so the device has to be scripted before this line.
  auto suite = std::make_shared<Suite>(Config::Suite(), nullptr, nullptr, threads, nullptr, device);
  EXPECT_EQ(suite->hasKernelAccelerator(), c.present);
  EXPECT_EQ(logger->contains("Detected kernel accelerator module."), c.present);
  // One open, although hasKernelAccelerator was asked in between: the answer is kept from
  // construction. The descriptor is closed again whether or not the module was accepted.
  EXPECT_EQ(device->openCount(), 1u);
  EXPECT_FALSE(device->isOpen());
}

// Each refused case differs from the accepted one in a single value. NoDevice keeps level 102, so
// the failed open alone decides; OtherLevel opens, so the level 101 alone decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, SuiteAcceleratorTest,
    ::testing::Values(AcceleratorCase{"Present", FakeAcceleratorDevice::kDeviceFd, 102, true},
                      AcceleratorCase{"NoDevice", -1, 102, false},
                      AcceleratorCase{"OtherLevel", FakeAcceleratorDevice::kDeviceFd, 101, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SuiteTest, DrawsStayWithinTheirBoundsInEitherOrder) {
  auto suite = h.suite();
  std::set<uint64_t> seen;
  for (int i = 0; i < 200; ++i) {
    const uint64_t forward = suite->randomBetween(3, 7);
    const uint64_t backward = suite->randomBetween(7, 3);
    EXPECT_TRUE(forward >= 3 && forward <= 7) << forward;
    EXPECT_TRUE(backward >= 3 && backward <= 7) << backward;
    seen.insert(forward);
  }
  // Both bounds are included, so 3 to 7 gives five values. With even draws, the chance that 200 of
  // them miss one of the five is negligible.
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(suite->randomBetween(9, 9), 9u);
}

// A mebibyte per suite is what a server selection over hundreds of candidates,
// which only pings, used to hold.
TEST_F(SuiteTest, OnlyASuiteThatUploadsFillsThePayloadPool) {
  struct Case {
    std::vector<StageType> stages;
    bool pool;
  } cases[] = {
      {{StageType::Latency}, false},
      {{StageType::Latency, StageType::Download}, false},
      {{}, false},
      {{StageType::Latency, StageType::Download, StageType::Upload}, true},
      {{StageType::Upload}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stages.size());
    Config::Suite config;
    std::vector<Config::Stage> stages;
    for (StageType type : c.stages) stages.push_back(SuiteHarness::stage(type));
    config.setStages(stages);
    auto suite = std::make_shared<Suite>(config, nullptr, h.suiteClock, h.threads);
    EXPECT_EQ(c.pool, suite->hasPayloadPool());
    std::optional<RandomBytePool::Cursor> cursor = suite->getPayloadCursor();
    // This must stop the test on a mismatch, because the cursor is dereferenced below.
    ASSERT_EQ(c.pool, cursor.has_value());
    if (!c.pool) continue;
    // What an upload writes from: windows of non-zero bytes, up to the whole pool.
    const uint8_t* window = cursor->take(Suite::kRandomBytesSize);
    ASSERT_NE(nullptr, window);
    // std::find returns the end of the range when it finds nothing, so equality means that no byte
    // of the window is zero.
    EXPECT_EQ(window + Suite::kRandomBytesSize,
              std::find(window, window + Suite::kRandomBytesSize, uint8_t{0}));
  }
}

TEST_F(SuiteTest, FromAContextTheSuiteTakesItsCollaboratorsAndTheGivenConfiguration) {
  EngineContext context(h.threads, h.suiteClock, nullptr);
  context.getSuite().setStages({SuiteHarness::stage(StageType::Latency)});
  // With a null configuration the suite uses the one in the context, which has one stage. The
  // second half passes its own with two stages, so the stage count tells which was used.
  auto fromContext = Suite::createFromContext(context, nullptr, h.stages);
  EXPECT_EQ(fromContext->getConfig().getStages().size(), 1u);
  EXPECT_EQ(fromContext->getThreadFactory(), h.threads);
  EXPECT_EQ(fromContext->getSuiteClock(), h.suiteClock);
  EXPECT_FALSE(fromContext->getConfig().getTestUuid().empty());

  Config::Suite given;
  given.setStages(
      {SuiteHarness::stage(StageType::Latency), SuiteHarness::stage(StageType::Upload)});
  auto fromGiven = Suite::createFromContext(context, &given, h.stages);
  EXPECT_EQ(fromGiven->getConfig().getStages().size(), 2u);
}

// A three-stage run with an instrumented lock in every object: the suite lock is
// never held while a stage lock is taken, and no two locks are ever taken in
// both orders.
TEST(SuiteLockOrderTest, AThreeStageRunNeverTakesAStageLockUnderTheSuiteLock) {
  ScopedCaptureLogger logger;
  auto manual = std::make_shared<ManualThreadFactory>();
  auto recorder = std::make_shared<LockOrderRecorder>(manual);
  std::set<int> suiteLock;
  std::set<int> stageLocks;
  {
    // The harness lives in this block, while the recorder and both lock sets outlive it. Locks
    // taken while it is destroyed are therefore recorded before the pairs are examined.
    SuiteHarness h(recorder);
    // The harness was built on the recorder, so it is given the manual factory that the recorder
    // wraps, to run the waiting tasks from.
    h.manual = manual;
    configureThreeStages(h);
    Config::Stage upload = h.config.getStages()[2];
    // The server's report adds a companion connection to the upload, and with it more locking to
    // observe.
    upload.isServerUploadEnabled = true;
    h.config.setStages({h.config.getStages()[0], h.config.getStages()[1], upload});
    auto suite = h.suite();
    // The getter is used to learn the identity of the suite lock. That works only if it takes
    // exactly one lock, which the next line checks.
    suiteLock = recorder->locksTakenBy([&] { suite->getCurrentStageIndex(); });
    ASSERT_EQ(suiteLock.size(), 1u);

    std::weak_ptr<Suite> weak = suite;
    h.listener->setCompletedHook([weak, recorder, &stageLocks](const Reading&) {
      auto suite = weak.lock();
      if (!suite || suite->getConfig().getStages().size() == suite->getCurrentStageIndex() + 1) {
        return;
      }
      suite->startNextStage();
      if (auto stage = suite->getCurrentStage()) {
        // isFinished serves the same purpose for a stage: the lock it takes identifies the stage
        // just started.
        auto taken = recorder->locksTakenBy([&] { stage->isFinished(); });
        stageLocks.insert(taken.begin(), taken.end());
      }
    });
    suite->startNextStage();
    // The hook sees only stages that follow a completion, so the lock of the first stage is
    // collected here, before runAll lets it finish.
    auto first = suite->getCurrentStage();
    ASSERT_TRUE(first);
    auto taken = recorder->locksTakenBy([&] { first->isFinished(); });
    stageLocks.insert(taken.begin(), taken.end());
    h.runAll();
    ASSERT_EQ(h.listener->count(Kind::Completed), 3u);
  }
  // One lock per stage. A fourth would mean that isFinished takes another lock as well; fewer
  // would mean that a stage was missed and its pairs go unchecked below.
  ASSERT_EQ(stageLocks.size(), 3u);
  const int suiteId = *suiteLock.begin();
  bool stageThenSuite = false;
  for (const auto& pair : recorder->pairs()) {
    // In a pair, the first lock was held while the second was taken.
    EXPECT_FALSE(pair.first == suiteId && stageLocks.count(pair.second))
        << "stage lock " << pair.second << " taken under the suite lock";
    if (stageLocks.count(pair.first) && pair.second == suiteId) stageThenSuite = true;
  }
  // The instrument sees the order the design has: stage, then suite.
  EXPECT_TRUE(stageThenSuite);
  // The loop above looks at suite and stage locks only; this covers the other recorded locks too,
  // including cycles through more than two.
  EXPECT_FALSE(recorder->hasCycle());
}

}  // namespace
}  // namespace Quarn
