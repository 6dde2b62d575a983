/*
 * Checks how an engine context reads its configuration document, keeps its collaborators and hands
 * out suite configurations. parseEngineConfig fills the server list and the suite record, a server
 * selection may follow, and makeSuiteConfig then combines the two into a separate record for a
 * run. Most tests inject a fake clock and a manual thread factory, while the loading test builds
 * the context from the real system services. The engine logger is shared by the whole process, so
 * tests that replace it do so for a limited scope or in a child process.
 */
#include "engine/suite/EngineContext.h"

#include <gtest/gtest.h>

#include "platform/posix/SocketFactory.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/SystemServices.h"
#include "platform/posix/Threads.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/FakeClock.h"
#include "support/platform/JsonTree.h"
#include "support/platform/ManualThreadFactory.h"

namespace Quarn {
namespace {

using Testing::readTestData;

// Each call makes new collaborators, so contexts from two calls share none of them.
EngineContext makeContext() {
  return EngineContext(
      std::make_shared<Testing::ManualThreadFactory>(),
      std::make_shared<SuiteClock>(SuiteClock::kMonotonic, std::make_shared<Testing::FakeClock>()),
      std::make_shared<SocketFactory>());
}

std::vector<StageType> stageTypes(const Config::Suite& suite) {
  std::vector<StageType> types;
  for (const auto& stage : suite.getStages()) types.push_back(stage.type);
  return types;
}

Config::Server serverWithId(int id) {
  Config::Server server;
  server.id = id;
  return server;
}

// The context keeps the very objects it was given, as the pointer comparisons show. It starts
// unparsed, without servers and without a request factory.
TEST(EngineContextTest, InjectedCollaborators) {
  auto threads = std::make_shared<Testing::ManualThreadFactory>();
  auto clock = std::make_shared<SuiteClock>(SuiteClock::kWallClock,
                                            std::make_shared<Testing::FakeClock>(5, 6));
  auto sockets = std::make_shared<SocketFactory>();
  EngineContext context(threads, clock, sockets);
  EXPECT_EQ(context.getThreadFactory(), threads);
  EXPECT_EQ(context.getSuiteClock(), clock);
  EXPECT_EQ(context.getSocketFactory(), sockets);
  EXPECT_FALSE(context.getRequestFactory());
  EXPECT_FALSE(context.isParsed());
  EXPECT_TRUE(context.getServers().empty());
}

TEST(EngineContextTest, DocumentWithoutSuiteGivesTheDefaults) {
  Testing::ScopedCaptureLogger log;
  EngineContext context = makeContext();
  // The first host carries its port, which is split off into the port field as 8081. The second
  // entry uses the key "hostname", which is read into the same field as "host".
  ASSERT_TRUE(context.parseEngineConfig(R"({"servers": [{"id": 1, "host": "a.test:8081"},
                                                        {"id": 2, "hostname": "b.test"}]})"));
  EXPECT_TRUE(context.isParsed());
  EXPECT_EQ(stageTypes(context.getSuite()),
            (std::vector<StageType>{StageType::Latency, StageType::Download, StageType::Upload}));
  EXPECT_EQ(context.getSuite().getEngine().testDurationSeconds, 15);
  ASSERT_EQ(context.getServers().size(), 2u);
  EXPECT_EQ(context.getServers()[0].port, 8081);
  EXPECT_EQ(context.getServers()[1].host, "b.test");
  EXPECT_FALSE(context.getServers()[0].ipv4Only);
  // The suite record carries the one default server of the from-parts record.
  ASSERT_EQ(context.getSuite().getServers().size(), 1u);
  EXPECT_EQ(context.getSuite().getServers()[0].id, -1);
  // Falling back to the defaults is a normal case, so nothing is logged.
  EXPECT_TRUE(log->lines().empty());
}

TEST(EngineContextTest, FixtureDocument) {
  EngineContext context = makeContext();
  ASSERT_TRUE(context.parseEngineConfig(readTestData("engine-config.json")));
  // The stage order follows the document: upload comes before download here, the reverse of the
  // defaults.
  EXPECT_EQ(stageTypes(context.getSuite()),
            (std::vector<StageType>{StageType::Latency, StageType::Upload, StageType::Download}));
  ASSERT_EQ(context.getServers().size(), 2u);
  EXPECT_TRUE(context.getServers()[0].ipv4Only);  // isIPv6Enabled false
  EXPECT_TRUE(context.getServers()[1].ipv4Only);
  EXPECT_TRUE(context.getSuite().getLoadedLatency().enableTcp);
  EXPECT_EQ(context.getSuite().getLoadedLatency().maxBurstCount, 5u);
}

TEST(EngineContextTest, ReadingsThatFail) {
  struct Case {
    const char* document;
    bool warns;
  };
  const Case cases[] = {
      {"", false},
      {"{not json", true},
      {R"({"suite": {}})", true},  // no "servers"
      {R"({"servers": []} trailing)", true},
  };
  // Each case gets its own logger and context, so a warning or a kept value cannot come from the
  // case before it.
  for (const Case& c : cases) {
    Testing::ScopedCaptureLogger log;
    EngineContext context = makeContext();
    // A marker value: had a failed reading replaced the suite record, the 9 would be gone.
    context.getSuite().setProgressUpdateRate(9);
    EXPECT_FALSE(context.parseEngineConfig(c.document)) << c.document;
    EXPECT_FALSE(context.isParsed());
    // The suite record keeps what it held.
    EXPECT_EQ(context.getSuite().getProgressUpdateRate(), 9) << c.document;
    EXPECT_TRUE(context.getSuite().getStages().empty());
    EXPECT_TRUE(context.getServers().empty());
    EXPECT_EQ(log->contains("Engine config json parsing failed."), c.warns) << c.document;
    if (c.warns) {
      // The index is safe to use only in cases that warn, since the others may have logged no
      // line.
      EXPECT_EQ(log->lines()[0].level, LogWarning);
    }
  }
}

TEST(EngineContextTest, EmptyServersAndRepeatedReadings) {
  EngineContext context = makeContext();
  EXPECT_TRUE(context.parseEngineConfig(R"({"servers": []})"));
  EXPECT_TRUE(context.getServers().empty());

  // A second reading appends its servers and replaces the suite record.
  ASSERT_TRUE(context.parseEngineConfig(R"({"servers": [{"id": 1}],
      "suite": {"global": {"engine": {"threadCount": 3}}}})"));
  // The list grows by two on top of the one server already there, giving 3. A caller that wants
  // just the new document's servers needs a new context.
  ASSERT_TRUE(context.parseEngineConfig(R"({"servers": [{"id": 2}, {"id": 3}]})"));
  ASSERT_EQ(context.getServers().size(), 3u);
  EXPECT_EQ(context.getServers()[2].id, 3);
  // The earlier document set 3 threads. This one has no suite part, so the value is back at the
  // default of 1, not merged with what was there.
  EXPECT_EQ(context.getSuite().getEngine().threadCount, 1);

  // A failed reading after a good one clears the parsed flag but keeps the rest.
  EXPECT_FALSE(context.parseEngineConfig("[broken"));
  EXPECT_FALSE(context.isParsed());
  EXPECT_EQ(context.getServers().size(), 3u);
  EXPECT_EQ(context.getSuite().getStages().size(), 3u);
}

// A suite configuration is a copy of the suite record with a new identifier. Its servers come from
// the selection once that holds any, and from the suite record until then; the servers listed in
// the document are not used directly.
TEST(EngineContextTest, SuiteConfigsGetTheirOwnIdentifierAndTheSelectedServers) {
  EngineContext context = makeContext();
  ASSERT_TRUE(context.parseEngineConfig(R"({"servers": [{"id": 1}, {"id": 2}]})"));
  Config::Suite first = context.makeSuiteConfig();
  Config::Suite second = context.makeSuiteConfig();
  // 36 characters is the usual text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(first.getTestUuid().size(), 36u);
  EXPECT_NE(first.getTestUuid(), second.getTestUuid());
  EXPECT_NE(first.getTestUuid(), context.getSuite().getTestUuid());
  // Before a selection the suite record's servers stay.
  ASSERT_EQ(first.getServers().size(), 1u);
  EXPECT_EQ(first.getServers()[0].id, -1);

  ServerSelectionResult none;
  none.timestamp = "2024-01-01T00:00:00Z";
  // A selection that found no server does not empty the list: the default server with id -1 stays.
  context.setServerSelectionResult(none);
  EXPECT_EQ(context.makeSuiteConfig().getServers()[0].id, -1);

  ServerSelectionResult result;
  // The ids are deliberately out of numeric order, so the checks below show that the selection's
  // order is kept.
  result.servers = {serverWithId(7), serverWithId(5), serverWithId(6)};
  // One more detail than there are servers, as happens when a candidate fails; the context stores
  // both lists as given.
  result.pingDetails.resize(4);
  result.timestamp = "2024-01-01T00:00:01Z";
  result.elapsed = 1234;
  context.setServerSelectionResult(result);
  Config::Suite selected = context.makeSuiteConfig();
  ASSERT_EQ(selected.getServers().size(), 3u);
  EXPECT_EQ(selected.getServers()[0].id, 7);
  EXPECT_EQ(selected.getServers()[1].id, 5);
  EXPECT_EQ(selected.getServers()[2].id, 6);
  EXPECT_EQ(context.getServerSelectionResult().pingDetails.size(), 4u);
  EXPECT_EQ(context.getServerSelectionResult().timestamp, "2024-01-01T00:00:01Z");
  EXPECT_EQ(context.getServerSelectionResult().elapsed, 1234);

  // Copies are independent records sharing the collaborators.
  EngineContext copy = context;
  copy.getSuite().setProgressUpdateRate(5);
  // The copy's change to 5 does not reach the original, which still has the default of 60.
  EXPECT_EQ(context.getSuite().getProgressUpdateRate(), 60);
  EXPECT_EQ(copy.getThreadFactory(), context.getThreadFactory());
}

TEST(EngineContextTest, LoadSetsUpCollaboratorsAndTheDefaultLogger) {
  // Saved because the logger is global to the process; it is put back at the end for the tests
  // that follow.
  std::shared_ptr<ILogger> previous = getEngineLogger();
  // The constructor installs a default logger only when none is set, so the slot has to be empty
  // first.
  setEngineLogger(nullptr);
  const SystemServices services = Posix::makeSystemServices();
  EngineContext context(services, "");
  EXPECT_FALSE(context.isParsed());
  EXPECT_TRUE(context.getThreadFactory());
  ASSERT_TRUE(context.getSuiteClock());
  EXPECT_EQ(context.getSuiteClock()->getMode(), SuiteClock::kMonotonic);
  EXPECT_TRUE(context.getSocketFactory());
  // The cast checks the concrete type: a plain non-null check would also accept some other logger.
  EXPECT_TRUE(std::dynamic_pointer_cast<DefaultLogger>(getEngineLogger()));
  EXPECT_TRUE(context.getServers().empty());
  EXPECT_TRUE(context.getSuite().getStages().empty());

  // An installed logger stays.
  auto capture = std::make_shared<Testing::CaptureLogger>();
  setEngineLogger(capture);
  EngineContext loaded(services, R"({"servers": [{"id": 4}]})");
  EXPECT_TRUE(loaded.isParsed());
  EXPECT_EQ(getEngineLogger(), capture);
  EXPECT_EQ(loaded.getServers().size(), 1u);
  setEngineLogger(previous);
}

// Covers errors in the configuration that end the process instead of making parseEngineConfig
// return false. In the second document the strategy "scaled" refers to itself, and in the third
// "initial" and "reconnect" refer to each other, so following these references never reaches a
// type.
TEST(EngineContextDeathTest, StrategyErrorsEndTheRunInOrder) {
  // This style runs the test binary again for the child process instead of continuing straight
  // from a fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* documents[] = {
      R"({"servers": [], "suite": {"testStage": {"download": {"connectionStrategies":
          {"initial": {"type": "same-server"}}}}}})",
      R"({"servers": [], "suite": {"testStage": {"download": {"connectionStrategies":
          {"scaled": {"use": "scaled"}}}}}})",
      R"({"servers": [], "suite": {"testStage": {"download": {"connectionStrategies":
          {"initial": {"use": "reconnect"}, "reconnect": {"use": "initial"}}}}}})",
  };
  for (const char* document : documents) {
    // The block runs in a child process, so neither the exit nor the replaced logger affects this
    // one. The logger is needed because the pattern is matched against what the child writes to
    // standard error: the strategy message first, then the configuration error on a later line.
    // Returning normally from the block would fail the test.
    EXPECT_EXIT(
        {
          setEngineLogger(std::make_shared<DefaultLogger>(
              std::make_shared<Posix::SystemClock>(), std::make_shared<Posix::ThreadFactory>()));
          EngineContext context = makeContext();
          context.parseEngineConfig(document);
        },
        testing::ExitedWithCode(2),
        "Connection strategy.*\n.*Configuration - Could not retrieve or read configuration "
        "\\(ConfigurationError\\)");
  }
}

}  // namespace
}  // namespace Quarn
