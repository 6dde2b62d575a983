// A real suite (POSIX threads, the system clock, real sockets) running latency,
// download and upload stages against the test server, the stages chained from
// the listener as the runner does it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/suite/Suite.h"
#include "engine/suite/ThreadedStage.h"
#include "platform/posix/AcceleratorDeviceApi.h"
#include "platform/posix/SocketFactory.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"
#include "support/engine/ChainingListener.h"
#include "support/engine/RecordingProgressListener.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/TestServer.h"

namespace Quarn {
namespace {

using Testing::RecordingProgressListener;
using Testing::ScopedCaptureLogger;
using Testing::TestServer;
using Kind = RecordingProgressListener::Kind;
using RunListener = Testing::ChainingListener<RecordingProgressListener>;

// Keeps a transfer short, with two threads and one second, so that a run of all three stages stays
// far below the 30 s the tests wait for it.
Config::Stage transferStage(StageType type) {
  Config::Stage stage(type);
  stage.threadCount = 2;
  stage.testDurationSeconds = 1;
  stage.minTestDurationSeconds = 0;
  stage.maxBytesPerConnection = 0;
  stage.packetSizeBytes = Config::kDefaultPacketSizeBytes;
  return stage;
}

class SuiteIntegrationTest : public ::testing::Test {
 protected:
  // A suite of latency, download and upload against `server`.
  std::shared_ptr<Suite> makeSuite(const TestServer& server,
                                   const Config::LoadedLatency& loaded = Config::LoadedLatency()) {
    Config::Server record;
    record.host = "127.0.0.1";
    // The port is taken from the running server, so a test checks server.running() before it
    // builds the suite.
    record.port = server.port();
    record.id = 7;
    Config::Suite config(record);
    config.setTestUuid("00000000-0000-4000-8000-000000000008");
    Config::Latency latency;
    latency.pingCount = 3;
    config.setStages(
        {latency, transferStage(StageType::Download), transferStage(StageType::Upload)});
    config.setLoadedLatency(loaded);
    auto clock = std::make_shared<SuiteClock>(SuiteClock::kMonotonic,
                                              std::make_shared<Posix::SystemClock>());
    auto suite = std::make_shared<Suite>(config, std::make_shared<Posix::SocketFactory>(), clock,
                                         std::make_shared<Posix::ThreadFactory>(), nullptr,
                                         std::make_shared<Posix::AcceleratorDeviceApi>());
    // The suite and the fixture share the listener, so it can still be queried after the suite has
    // been released.
    suite->setProgressListener(listener);
    return suite;
  }

  // Drops the suite and waits until every engine thread has let go of it.
  static bool releaseAndWait(std::shared_ptr<Suite>& suite) {
    // The suite is taken by reference, so the caller's own pointer becomes null here. A test must
    // finish its queries on the suite before this call.
    std::weak_ptr<Suite> weak = suite;
    suite->setProgressListener(nullptr);
    suite.reset();
    // Engine threads may hold the suite for a moment after the last report, so this polls up to
    // 500 times for 10 ms, about 5 s. A false result means that something still owns the suite.
    for (int i = 0; i < 500 && !weak.expired(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return weak.expired();
  }

  ScopedCaptureLogger logger;
  std::shared_ptr<RunListener> listener = std::make_shared<RunListener>();
};

TEST_F(SuiteIntegrationTest, LatencyDownloadAndUploadRunOneAfterAnother) {
  TestServer server;
  ASSERT_TRUE(server.running()) << server.error();
  auto suite = makeSuite(server);
  suite->startNextStage();
  ASSERT_TRUE(listener->waitForEnd(std::chrono::seconds(30)));

  EXPECT_EQ(listener->count(Kind::Failed), 0u);
  // Does nothing in a good run. After a failure it puts the engine's own error messages into the
  // test output, where the bare count would not say what went wrong.
  for (const auto& event : listener->events(Kind::Failed)) {
    ADD_FAILURE() << event.error.message();
  }
  const auto completed = listener->events(Kind::Completed);
  // Has to be an assertion that ends the test, because the entries are indexed below.
  ASSERT_EQ(completed.size(), 3u);
  EXPECT_EQ(completed[0].reading.stageType, StageType::Latency);
  EXPECT_GT(completed[0].reading.latency, 0);
  for (size_t i : {1u, 2u}) {
    const Reading& r = completed[i].reading;
    EXPECT_EQ(r.stageType, i == 1 ? StageType::Download : StageType::Upload);
    EXPECT_GT(r.bytes, 0u);
    EXPECT_GT(r.bandwidth, 0);
    EXPECT_TRUE(r.isFinal());
  }
  EXPECT_GT(listener->count(Kind::Progress), 10u);
  for (StageType type : {StageType::Latency, StageType::Download, StageType::Upload}) {
    EXPECT_TRUE(suite->getStageResult(type)) << stageTypeName(type);
  }
  // After the last stage no stage is current, but the stage results checked above stay available.
  EXPECT_FALSE(suite->getCurrentStage());
  EXPECT_TRUE(logger->contains("Stage 3 completed"));
  EXPECT_TRUE(releaseAndWait(suite)) << "an engine thread still holds the suite";
  // Counted after the release on purpose: with the suite gone, no engine thread is left to add a
  // late end. Three stages must give exactly three.
  EXPECT_EQ(listener->ends(), 3u);

  auto sent = [&server](const std::string& prefix) {
    for (const std::string& command : server.commands()) {
      // rfind with position 0 matches at the start of the command and nowhere else. The trailing
      // space in a prefix matters too: "UPLOAD " does not match an "UPLOAD_STATS " command.
      if (command.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(sent("DOWNLOAD "));
  EXPECT_TRUE(sent("UPLOAD "));
  // Beside the transfers: the server's upload report and the packet-loss probes.
  EXPECT_TRUE(sent("UPLOAD_STATS "));
  EXPECT_TRUE(sent("INITPLOSS"));
  EXPECT_GT(completed[1].reading.packetsSent, 0);
}

TEST_F(SuiteIntegrationTest, LoadedLatencyRunsBesideTheTransfers) {
  TestServer server;
  ASSERT_TRUE(server.running()) << server.error();
  Config::LoadedLatency loaded;
  loaded.enableTcp = true;
  // Equal bounds leave nothing to chance: the delay is 50 ms each time, which leaves room for
  // several measurements within a transfer of one second.
  loaded.minDelayMicros = loaded.maxDelayMicros = 50000;
  auto suite = makeSuite(server, loaded);
  suite->startNextStage();
  ASSERT_TRUE(listener->waitForEnd(std::chrono::seconds(30)));
  EXPECT_EQ(listener->count(Kind::Completed), 3u);
  EXPECT_GT(listener->count(Kind::LoadedLatency), 0u);
  auto stats = suite->getSuiteStats();
  // Download and upload keep separate measurement lists, so each is checked by itself; the event
  // count above could come from one direction alone.
  EXPECT_FALSE(
      stats->getLoadedLatencyMeasurements(EngineStats::LoadedLatency::kTcpDownload).empty());
  EXPECT_FALSE(stats->getLoadedLatencyMeasurements(EngineStats::LoadedLatency::kTcpUpload).empty());
  EXPECT_TRUE(releaseAndWait(suite)) << "an engine thread still holds the suite";
}

TEST_F(SuiteIntegrationTest, AStageTheServerRefusesFailsTheRunOnce) {
  // The server is told to answer DOWNLOAD with an error. The latency stage before it is not
  // affected and completes.
  TestServer server({"--error", "DOWNLOAD"});
  ASSERT_TRUE(server.running()) << server.error();
  auto suite = makeSuite(server);
  suite->startNextStage();
  ASSERT_TRUE(listener->waitForEnd(std::chrono::seconds(30)));
  EXPECT_EQ(listener->count(Kind::Completed), 1u);  // the latency stage
  // The stage runs two threads, but the listener must hear of one failure for the stage and not
  // one per thread.
  ASSERT_EQ(listener->count(Kind::Failed), 1u);
  EXPECT_EQ(listener->events(Kind::Failed)[0].error.code(), 3u);
  // A failed stage stays the current one, unlike a completed last stage, so the type can still be
  // asked for after the failure.
  EXPECT_EQ(suite->getCurrentStageType(), StageType::Download);
  EXPECT_TRUE(releaseAndWait(suite)) << "an engine thread still holds the suite";
  // One completion and one failure make two ends. The upload stage never starts, because the
  // failure stops the chain.
  EXPECT_EQ(listener->ends(), 2u);
}

}  // namespace
}  // namespace Quarn
