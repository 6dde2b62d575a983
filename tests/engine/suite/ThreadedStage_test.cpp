// The threaded stage runner's connections: how they end the stage, how failures
// are replaced or end it, companions, and the end of a stage happening once.
#include "engine/suite/ThreadedStage.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/engine/SuiteHarness.h"
#include "support/platform/CaptureLogger.h"

namespace Quarn {
namespace {

using Testing::RecordingProgressListener;
using Testing::ScopedCaptureLogger;
using Testing::ScriptedStage;
using Testing::SuiteHarness;
using Kind = RecordingProgressListener::Kind;

// Plays the connections of a threaded stage by hand to check when their reports end it. A test
// starts a suite, runs the queued connection tasks in order and then makes scripted connections
// complete, fail or report progress, while the listener records what gets through. The stage ends
// at most once: by its last completion, by a failure it cannot replace, or silently by teardown or
// cancel. Reports that come after the end must change nothing. Companions run beside the
// connections without deciding the end.
class ThreadedStageTest : public ::testing::Test {
 protected:
  // Starts a suite of one stage; its connection tasks have not run yet.
  std::shared_ptr<ThreadedStage> startOne(const Config::Stage& stage) {
    h.config.setStages({stage});
    return h.startNext();
  }

  ScopedCaptureLogger logger;
  SuiteHarness h;
};

// Three completions leave the stage open and the fourth ends it. A connection that has completed
// is not torn down on its own; teardown comes for all four together with the end of the stage.
TEST_F(ThreadedStageTest, DownloadOfFourConnectionsCompletesOnceAfterTheFourth) {
  auto stage = startOne(SuiteHarness::stage(StageType::Download, 4));
  ASSERT_TRUE(stage);
  auto connections = h.stages->stages(StageType::Download);
  ASSERT_EQ(connections.size(), 4u);
  EXPECT_EQ(h.manual->pendingCount(), 5u);  // four connections and the monitor
  for (const auto& connection : connections) {
    EXPECT_EQ(connection->scope(), ConnectionScope::Initial);
    EXPECT_EQ(connection->request().mainStageType, StageType::Download);
    EXPECT_TRUE(connection->request().throughputStats);
  }
  // Stops short of the monitor's task, so no tick can report progress or end the stage before the
  // completions do.
  for (int i = 0; i < 4; ++i) h.manual->runNext();
  EXPECT_EQ(stage->getActiveConnections(), 4u);

  for (int i = 0; i < 3; ++i) {
    connections[i]->complete();
    EXPECT_EQ(h.listener->ends(), 0u) << "after connection " << i;
  }
  for (const auto& connection : connections) EXPECT_FALSE(connection->tornDown());

  connections[3]->complete();
  ASSERT_EQ(h.listener->count(Kind::Completed), 1u);
  const Reading reading = h.listener->events(Kind::Completed)[0].reading;
  EXPECT_EQ(reading.stageType, StageType::Download);
  EXPECT_EQ(reading.startTime, SuiteHarness::kClockStart);
  for (const auto& connection : connections) EXPECT_TRUE(connection->tornDown());
  EXPECT_TRUE(stage->getThroughputCalculator()->isComplete());
  EXPECT_FALSE(h.suite()->getCurrentStage());
  // By the time the listener has been told, the suite has let go of the stage and stored its
  // reading under the stage type.
  ASSERT_TRUE(h.suite()->getStageResult(StageType::Download));
  EXPECT_TRUE(logger->contains("Stage 1 completed"));

  // Late reports of the ended stage change nothing.
  connections[0]->complete();
  connections[1]->fail(Error(3, "late"));
  connections[2]->progress(Reading());
  h.runAll();  // the monitor sees the stage finished at once
  EXPECT_EQ(h.listener->ends(), 1u);
  EXPECT_EQ(h.listener->count(Kind::Progress), 0u);
  // The late failure of a connection did not bring in a replacement either.
  EXPECT_EQ(h.stages->stages().size(), 4u);
}

// The budget for replacements is the configured connection count, here 1. The first failure raises
// the reconnect count to 1, which is within it, and a new connection takes over. The second raises
// it to 2, and its error ends the stage.
TEST_F(ThreadedStageTest, AFailedConnectionIsReplacedOnceThenTheStageFails) {
  auto stage = startOne(SuiteHarness::stage(StageType::Download, 1));
  h.manual->runNext();  // the connection; the monitor waits
  auto first = h.stages->stages()[0];
  first->fail(Error(3, "Cannot read: "));
  EXPECT_EQ(h.listener->ends(), 0u);
  EXPECT_TRUE(logger->contains("Connection 1 failed. Added connection and continuing test."));
  ASSERT_EQ(h.stages->stages().size(), 2u);
  auto replacement = h.stages->stages()[1];
  // A replacement has the same scope as a connection added by scaling, although this stage never
  // scaled.
  EXPECT_EQ(replacement->scope(), ConnectionScope::Scaled);
  // The replacement gets a resolver of its own instead of sharing the one of the connection that
  // failed.
  EXPECT_NE(replacement->request().resolver.get(), first->request().resolver.get());
  // The failed connection leaves the count as its replacement joins, so the number of active
  // connections does not grow with failures.
  EXPECT_EQ(stage->getActiveConnections(), 1u);
  // Position 0 of the queue is the monitor, whose loop must not run yet; the replacement was
  // queued behind it.
  h.manual->runAt(1);  // the replacement's thread; the monitor waits before it

  // Reconnect count 2 exceeds the connection count 1.
  replacement->fail(Error(3, "Cannot write: "));
  ASSERT_EQ(h.listener->count(Kind::Failed), 1u);
  EXPECT_EQ(h.listener->events(Kind::Failed)[0].error.message(), "Cannot write: ");
  // The stage keeps the error that ended it, not the earlier one that a replacement made up for.
  EXPECT_EQ(stage->getStageError().message(), "Cannot write: ");
  EXPECT_EQ(h.listener->count(Kind::Completed), 0u);
  EXPECT_EQ(h.stages->stages().size(), 2u);
  EXPECT_TRUE(first->tornDown());
  EXPECT_TRUE(replacement->tornDown());
  EXPECT_FALSE(h.suite()->getCurrentStage());
  // A failed stage stores no result, so a lookup by type comes back empty.
  EXPECT_FALSE(h.suite()->getStageResult(StageType::Download));

  replacement->complete();
  first->fail(Error(3, "again"));
  EXPECT_EQ(h.listener->ends(), 1u);
}

// A latency stage has no monitor to combine readings, so its connection's progress goes to the
// listener as it is. It has no replacement either, which makes the first failure final.
TEST_F(ThreadedStageTest, ALatencyStageFailsAtOnceAndForwardsItsOwnProgress) {
  auto stage = startOne(SuiteHarness::stage(StageType::Latency, 1));
  EXPECT_EQ(h.manual->pendingCount(), 1u);  // no monitor
  h.runAll();
  auto connection = h.stages->stages()[0];
  EXPECT_TRUE(connection->request().latencyStats);

  Reading ping(20000, 20000, 0, 0, 0, 0, 0, Error(), 0.2);
  connection->progress(ping);
  ASSERT_EQ(h.listener->count(Kind::Progress), 1u);
  EXPECT_EQ(h.listener->events(Kind::Progress)[0].reading.latency, 20000);

  connection->fail(Error(0, "Latency test failed"));
  EXPECT_EQ(h.listener->count(Kind::Failed), 1u);
  EXPECT_EQ(h.stages->stages().size(), 1u);  // no replacement
  EXPECT_TRUE(connection->tornDown());
  // The connection can still report after the stage has failed; the count below stays at 1 because
  // the report is dropped.
  connection->progress(ping);
  EXPECT_EQ(h.listener->count(Kind::Progress), 1u);
}

TEST_F(ThreadedStageTest, ALatencyStageThatCompletesAndThenFailsEndsOnce) {
  // A latency stage that was cancelled reports its final reading and then the
  // summary error; only the first counts.
  startOne(SuiteHarness::stage(StageType::Latency, 1));
  h.runAll();
  auto connection = h.stages->stages()[0];
  Reading final(15000, 15000, 0, 0, 0, 0, 0, Error(), 1.0);
  connection->complete(final);
  connection->fail(Error(0, "Latency test failed"));
  EXPECT_EQ(h.listener->count(Kind::Completed), 1u);
  EXPECT_EQ(h.listener->count(Kind::Failed), 0u);
  // The stored result is the reading given with the completion, and the error that followed did
  // not remove it.
  auto stored = h.suite()->getStageResult(StageType::Latency);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->latency, 15000);
}

// Progress of a transfer comes from the monitor, which reads all connections together. Its task
// stays pending here, so a Progress event could only be a single connection's report passed on by
// mistake.
TEST_F(ThreadedStageTest, DownloadConnectionProgressNeverReachesTheListener) {
  startOne(SuiteHarness::stage(StageType::Download, 2));
  for (int i = 0; i < 2; ++i) h.manual->runNext();
  h.stages->stages()[0]->progress(Reading());
  EXPECT_EQ(h.listener->count(Kind::Progress), 0u);
}

// Failures are counted over thread creations of any kind, so the thread of a replacement can use
// one up. The object count includes connections whose thread never started.
struct ThreadFailureCase {
  const char* name;
  StageType type;
  uint8_t threads;
  int failingThreads;  // thread creations that fail, from the first
  bool stageFails;
  size_t stageObjects;  // made in all
};

// Test lists and failure messages show a case by its name.
void PrintTo(const ThreadFailureCase& c, std::ostream* out) { *out << c.name; }

class ThreadFailureTest : public ThreadedStageTest,
                          public ::testing::WithParamInterface<ThreadFailureCase> {};

// Makes thread creation fail while the stage is starting, so the outcome is settled when startOne
// returns and no task has to run. The failures must be set up before that call.
TEST_P(ThreadFailureTest, AConnectionWithoutAThreadIsAFailedConnection) {
  const ThreadFailureCase& c = GetParam();
  h.manual->failNextThreads(c.failingThreads);
  startOne(SuiteHarness::stage(c.type, c.threads));
  EXPECT_EQ(h.listener->count(Kind::Failed), c.stageFails ? 1u : 0u);
  EXPECT_EQ(h.stages->stages().size(), c.stageObjects);
  if (c.stageFails) {
    EXPECT_EQ(h.listener->events(Kind::Failed)[0].error.message(),
              "Cannot start a connection thread");
  }
}

// With one connection and two failing threads, the first failure makes a second object and the
// reconnect count 1. The second failure makes the count 2, more than the one connection allows, so
// the stage fails with two objects made. With four connections and one failure there are 4 + 1 = 5
// objects.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadFailureTest,
    ::testing::Values(
        // A latency stage has no replacements.
        ThreadFailureCase{"Latency", StageType::Latency, 1, 1, true, 1},
        // One replacement for a single download connection, which starts.
        ThreadFailureCase{"DownloadReplaced", StageType::Download, 1, 1, false, 2},
        // The replacement cannot start either: reconnects exceed the budget.
        ThreadFailureCase{"DownloadBudgetSpent", StageType::Download, 1, 2, true, 2},
        // The first of four fails: a replacement keeps the stage at four.
        ThreadFailureCase{"DownloadOfFour", StageType::Download, 4, 1, false, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// The script throws inside the connection's task. The exception must not leave the thread, so it
// becomes a stage failure with the unknown code and the exception's text in the message.
TEST_F(ThreadedStageTest, AnExceptionOnAConnectionThreadFailsTheStage) {
  h.stages->setScript(StageType::Latency,
                      [](ScriptedStage&) { throw std::logic_error("strategy broke"); });
  startOne(SuiteHarness::stage(StageType::Latency, 1));
  h.runAll();
  ASSERT_EQ(h.listener->count(Kind::Failed), 1u);
  const Error error = h.listener->events(Kind::Failed)[0].error;
  EXPECT_EQ(error.code(), kErrorUnknown);
  EXPECT_NE(error.message().find("strategy broke"), std::string::npos);
}

// Here the exception comes while the stage is still being started, before any task has run, and
// must reach the listener as a failure instead of leaving startNext.
TEST_F(ThreadedStageTest, AStageObjectThatCannotBeMadeFailsTheStage) {
  h.stages->setThrowOnCreate(StageType::Latency);
  startOne(SuiteHarness::stage(StageType::Latency, 1));
  ASSERT_EQ(h.listener->count(Kind::Failed), 1u);
  EXPECT_NE(h.listener->events(Kind::Failed)[0].error.message().find("no stage object today"),
            std::string::npos);
}

// The factory yields no object and throws nothing. Without a connection nobody would ever report
// an end, so the stage has to fail by itself.
TEST_F(ThreadedStageTest, AStageTypeWithoutAStageClassFailsInsteadOfWaiting) {
  h.stages->setNoClass(StageType::Latency);
  startOne(SuiteHarness::stage(StageType::Latency, 1));
  ASSERT_EQ(h.listener->count(Kind::Failed), 1u);
  EXPECT_EQ(h.listener->events(Kind::Failed)[0].error.message(),
            "No stage object for stage type latency");
  // No monitor was queued for a stage that ended during its start.
  EXPECT_EQ(h.manual->pendingCount(), 0u);
}

// The second call must find the stage already started. Three threads were created in all, two for
// the connections and one for the monitor; a repeat would double them.
TEST_F(ThreadedStageTest, StartingTwiceStartsNothingMore) {
  auto stage = startOne(SuiteHarness::stage(StageType::Download, 2));
  stage->start();
  EXPECT_EQ(h.stages->stages().size(), 2u);
  EXPECT_EQ(h.manual->createdCount(), 3u);
}

// The companion reports the server's count into a calculator of its own. It is left out of the
// active connections, and the stage goes on without it.
TEST_F(ThreadedStageTest, TheServerUploadReportIsACompanionThatNeverEndsTheStage) {
  Config::Stage upload = SuiteHarness::stage(StageType::Upload, 1);
  upload.isServerUploadEnabled = true;
  auto stage = startOne(upload);
  h.manual->runNext();  // the upload connection
  h.manual->runNext();  // the companion; the monitor waits
  auto uploads = h.stages->stages(StageType::Upload);
  auto metadata = h.stages->stages(StageType::Metadata);
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_EQ(stage->getActiveConnections(), 1u);
  ASSERT_TRUE(stage->getMetadataCalculator());
  EXPECT_EQ(metadata[0]->calculator(), stage->getMetadataCalculator());

  // Neither its failure nor its completion is the stage's.
  metadata[0]->fail(Error(9, "Protocol error"));
  metadata[0]->complete();
  EXPECT_EQ(h.listener->ends(), 0u);
  // The companion's failure does not use up the budget that replaces failed upload connections.
  EXPECT_EQ(stage->getThroughputCalculator()->getReconnectCount(), 0u);
  EXPECT_EQ(h.stages->stages().size(), 2u);  // no replacement
  // Only the companion is torn down by its own failure; the upload goes on.
  EXPECT_TRUE(metadata[0]->tornDown());
  EXPECT_FALSE(uploads[0]->tornDown());

  uploads[0]->complete();
  EXPECT_EQ(h.listener->count(Kind::Completed), 1u);
  // The end of the upload also completes the companion's calculator, even though the companion had
  // failed long before.
  EXPECT_TRUE(stage->getMetadataCalculator()->isComplete());
}

// Puts a latency stage ahead of the download to show that the companion belongs to transfers only.
// It then keeps the companion's listener past the end of the download, as a late thread would.
TEST_F(ThreadedStageTest, LoadedLatencyRunsBesideTransfersAndReportsNothingAfterTheEnd) {
  Config::LoadedLatency loaded;
  loaded.enableTcp = true;
  h.config.setLoadedLatency(loaded);
  h.config.setStages(
      {SuiteHarness::stage(StageType::Latency, 1), SuiteHarness::stage(StageType::Download, 1)});
  h.startNext();
  h.runAll();
  EXPECT_TRUE(h.stages->stages(StageType::LoadedLatency).empty());
  // Completes the latency stage so that the next startNext moves on to the download.
  h.stages->stages()[0]->complete(Reading(1, 1, 0, 0, 0, 0, 0, Error(), 1.0));

  auto download = h.startNext();
  h.manual->runNext();  // the download connection; the monitor and the companion wait
  auto companions = h.stages->stages(StageType::LoadedLatency);
  ASSERT_EQ(companions.size(), 1u);
  auto companion = companions[0];
  EXPECT_EQ(companion->request().mainStageType, StageType::Download);
  // The companion shares the download's calculator, unlike the upload report, which has a separate
  // one.
  EXPECT_EQ(companion->calculator(), download->getThroughputCalculator());
  EXPECT_EQ(download->getActiveConnections(), 1u);
  auto listener = companion->getProgressListener();
  ASSERT_TRUE(listener);
  listener->onLoadedLatency(2, EngineStats::LoadedLatency::Measurement());
  EXPECT_EQ(h.listener->count(Kind::LoadedLatency), 1u);

  h.stages->stages(StageType::Download)[0]->complete();
  EXPECT_TRUE(companion->tornDown());
  // The listener pointer is still valid here, so it is the ended stage that drops the report and
  // keeps the count at 1.
  listener->onLoadedLatency(2, EngineStats::LoadedLatency::Measurement());
  companion->fail(Error(0, "late"));
  EXPECT_EQ(h.listener->count(Kind::LoadedLatency), 1u);
  EXPECT_EQ(h.listener->count(Kind::Failed), 0u);
}

TEST_F(ThreadedStageTest, ACompanionWhoseStageIsGoneReportsToNobody) {
  Config::Stage upload = SuiteHarness::stage(StageType::Upload, 1);
  upload.isServerUploadEnabled = true;
  // The returned pointer is dropped on purpose: a reference held by the test would keep the stage
  // alive and defeat the check.
  startOne(upload);
  auto metadata = h.stages->stages(StageType::Metadata)[0];
  h.stages->stages(StageType::Upload)[0]->complete();
  h.runAll();  // every task holding the threaded stage returns
  // A null listener shows that the companion does not own its stage. If it did, the two could keep
  // each other alive after the suite has moved on.
  EXPECT_FALSE(metadata->getProgressListener());
}

// Network info, server version and clock notices are handed on one for one, without being combined
// and without ending the stage.
TEST_F(ThreadedStageTest, SideReportsPassThroughWhileTheStageRuns) {
  startOne(SuiteHarness::stage(StageType::Latency, 1));
  h.runAll();
  auto listener = h.stages->stages()[0]->getProgressListener();
  listener->onNetworkInfo(nullptr, "127.0.0.1", NetworkInfo());
  listener->onServerVersion(nullptr, 2, 11, 3, "build");
  listener->onInvalidTimestamp(nullptr, InvalidTimestampNotice());
  EXPECT_EQ(h.listener->count(Kind::NetworkInfo), 1u);
  EXPECT_EQ(h.listener->count(Kind::ServerVersion), 1u);
  EXPECT_EQ(h.listener->count(Kind::InvalidTimestamp), 1u);
}

// Teardown marks the stage finished before any connection has reported, so the completions that
// follow and the tasks that run afterwards find nothing left to end.
TEST_F(ThreadedStageTest, TeardownEndsTheStageSilently) {
  auto stage = startOne(SuiteHarness::stage(StageType::Download, 2));
  stage->teardown();
  for (const auto& connection : h.stages->stages()) EXPECT_TRUE(connection->tornDown());
  EXPECT_TRUE(stage->isFinished());
  EXPECT_TRUE(stage->getThroughputCalculator()->isComplete());
  for (const auto& connection : h.stages->stages()) connection->complete();
  h.runAll();
  EXPECT_EQ(h.listener->ends(), 0u);
}

// Unlike teardown, cancel only asks: the connections are told to stop but are not torn down. The
// stage still counts as finished at once, so a completion that arrives while they wind down is not
// reported.
TEST_F(ThreadedStageTest, CancelAsksEveryConnectionToLeaveItsLoops) {
  auto stage = startOne(SuiteHarness::stage(StageType::Download, 2));
  stage->cancel();
  for (const auto& connection : h.stages->stages()) {
    EXPECT_TRUE(connection->cancelled());
    EXPECT_FALSE(connection->tornDown());
  }
  EXPECT_TRUE(stage->isFinished());
  h.stages->stages()[0]->complete();
  h.runAll();
  EXPECT_EQ(h.listener->ends(), 0u);
}

}  // namespace
}  // namespace Quarn
