/*
 * Checks how parseSuite turns a JSON document into a Suite, and how a Suite behaves when it is
 * built by hand. The parsing tests feed a fixture or an inline document through jsonTree and
 * compare the resulting records with literal values, so a changed default or a key that is no
 * longer read shows up as a failed comparison. Values flow from the engine record into the
 * download and upload stages, which is why many checks look at both places. Tests concerned with
 * warnings create a capture logger before they parse, since it has to be in place when the
 * messages are written. The last two tests skip the parser and use the constructors and setters
 * directly.
 */
#include "engine/config/Suite.h"

#include <functional>

#include <gtest/gtest.h>

#include "support/platform/CaptureLogger.h"
#include "support/platform/JsonTree.h"

namespace Quarn::Config {
namespace {

using Testing::jsonTree;
using Testing::readTestData;

// Reduces the stage list to its types in list order, so one comparison covers both the number of
// stages and their sequence. Tests that index getStages() by position depend on that sequence.
std::vector<StageType> stageTypes(const Suite& suite) {
  std::vector<StageType> types;
  for (const Stage& stage : suite.getStages()) types.push_back(stage.type);
  return types;
}

// Passes when three scopes map to one and the same single-server object. The size check comes
// first because begin() on an empty map must not be dereferenced. A failing ASSERT_EQ here leaves
// just this helper; the calling test carries on.
void expectDefaultStrategies(const Stage& stage) {
  ASSERT_EQ(stage.connectionStrategies.size(), 3u);
  const auto& first = stage.connectionStrategies.begin()->second;
  for (const auto& entry : stage.connectionStrategies) {
    EXPECT_EQ(entry.second->type, ConnectionStrategy::kSingleServer);
    // Compares addresses rather than contents: three equal but separate strategy objects would
    // fail.
    EXPECT_EQ(entry.second.get(), first.get());  // one shared object
  }
}

// The fixture's engine, dynamic, loaded latency, server selection and packet loss values differ
// from the defaults listed in the next test. A key that the parser skipped would therefore show
// its default here and fail. Keep that difference when editing engine-config.json.
TEST(SuiteConfigTest, FixtureSetsEveryKey) {
  Suite suite = parseSuite(jsonTree(readTestData("engine-config.json")));

  const Engine& engine = suite.getEngine();
  EXPECT_TRUE(engine.isUploadFirst);
  EXPECT_FALSE(engine.isSuperSpeedEnabled);
  EXPECT_FALSE(engine.isIPv6Enabled);
  EXPECT_EQ(engine.testDurationSeconds, 12);
  EXPECT_EQ(engine.minTestDurationSeconds, 4);
  EXPECT_EQ(engine.threadCount, 6);
  EXPECT_EQ(engine.tcpDownloadBufferBytes, 262144);
  EXPECT_EQ(engine.tcpUploadBufferBytes, 131072);
  // The engine has a ping count of its own, separate from the latency stage's 11 below.
  // EnginePingCountIsANestedPath shows where it is read from.
  EXPECT_EQ(engine.pingCount, 8);
  EXPECT_EQ(engine.packetSizeBytes, 25000000u);
  EXPECT_EQ(engine.downloadMaxBytesPerConnection, 500000000u);
  EXPECT_EQ(engine.uploadMaxBytesPerConnection, 400000000u);

  const Dynamic& dynamic = suite.getDynamic();
  EXPECT_EQ(dynamic.stableStop.fastEmaPeriod, 10);
  EXPECT_EQ(dynamic.stableStop.slowEmaPeriod, 20);
  EXPECT_EQ(dynamic.stableStop.stopCount, 7);
  EXPECT_EQ(dynamic.stableStop.stopDelta, 300);
  EXPECT_TRUE(dynamic.stableStop.isEnabled);
  EXPECT_TRUE(dynamic.stableStop.isReportEnabled);
  EXPECT_TRUE(dynamic.upload.isScalingEnabled);
  EXPECT_EQ(dynamic.upload.scalingFactor, 150000u);
  EXPECT_EQ(dynamic.upload.maxConnections, 16);
  EXPECT_TRUE(dynamic.download.isScalingEnabled);
  EXPECT_EQ(dynamic.download.scalingFactor, 200000u);
  EXPECT_EQ(dynamic.download.maxConnections, 30);

  const LoadedLatency& loaded = suite.getLoadedLatency();
  EXPECT_TRUE(loaded.enableTcp);
  EXPECT_TRUE(loaded.enableUdp);
  EXPECT_TRUE(loaded.enableAppleUdp);
  EXPECT_EQ(loaded.minDelayMicros, 20000u);
  EXPECT_EQ(loaded.maxDelayMicros, 80000u);
  EXPECT_EQ(loaded.minBurstCount, 2u);
  EXPECT_EQ(loaded.maxBurstCount, 5u);

  const ServerSelection& selection = suite.getServerSelection();
  EXPECT_EQ(selection.serverCount, 4);
  EXPECT_EQ(selection.pingCount, 6);
  EXPECT_EQ(selection.maxConcurrency, 2);
  EXPECT_EQ(selection.latencyMethod, StatisticType::Median);

  const PacketLoss& packetLoss = suite.getPacketLoss();
  EXPECT_EQ(packetLoss.type, StageType::PacketLoss);
  EXPECT_EQ(packetLoss.pingCount, 300u);
  EXPECT_EQ(packetLoss.packetLossDelayMicroseconds, 20000u);
  EXPECT_EQ(packetLoss.testDurationSeconds, 10);
  EXPECT_EQ(packetLoss.networkTimeout, 5);

  // Upload first.
  ASSERT_EQ(stageTypes(suite),
            (std::vector<StageType>{StageType::Latency, StageType::Upload, StageType::Download}));
  // The ASSERT_EQ above ends the test unless exactly these three stages exist, so the indexes 0 to
  // 2 are valid. Index 1 is upload here because isUploadFirst is true; in tests that leave the
  // flag out, index 1 is download.
  const Stage& latency = suite.getStages()[0];
  EXPECT_EQ(latency.pingCount, 11u);
  EXPECT_EQ(latency.testDurationSeconds, 9);
  EXPECT_EQ(latency.networkTimeout, 4);
  EXPECT_EQ(latency.method, StatisticType::TrimmedMean);
  EXPECT_EQ(latency.transferFlags, kTransferNoDelay);

  const Stage& upload = suite.getStages()[1];
  // A stage's own value wins over the engine's: 7 threads here and 8 for download, against 6 in
  // the engine; 13 and 11 seconds against 12.
  EXPECT_EQ(upload.threadCount, 7);
  EXPECT_EQ(upload.testDurationSeconds, 13);
  EXPECT_EQ(upload.minTestDurationSeconds, 2);
  EXPECT_EQ(upload.blockSize, 32768u);
  EXPECT_EQ(upload.packetSizeBytes, 20000000u);
  // Also a stage override. Without it the send buffer would be the engine's upload buffer of
  // 131072, and the receive buffer the engine's download buffer of 262144.
  EXPECT_EQ(upload.sendBufferSizeBytes, 524288);
  EXPECT_EQ(upload.recvBufferSizeBytes, 65536);
  EXPECT_FALSE(upload.enableKmod);
  EXPECT_EQ(upload.maxBytesPerConnection, 800000000u);
  EXPECT_FALSE(upload.isServerUploadEnabled);
  EXPECT_EQ(upload.measureMethod, kMeasureMethodClient);
  EXPECT_FALSE(upload.isSuperSpeedEnabled);  // from the engine record
  // Equality on the combined value means that an extra flag fails the test just as a missing one
  // does.
  EXPECT_EQ(upload.transferFlags, kTransferMsgMore | kTransferNoDelay);
  expectDefaultStrategies(upload);  // the upload stage never reads strategies

  const Stage& download = suite.getStages()[2];
  EXPECT_EQ(download.threadCount, 8);
  EXPECT_EQ(download.testDurationSeconds, 11);
  EXPECT_EQ(download.minTestDurationSeconds, 3);
  EXPECT_EQ(download.blockSize, 65536u);
  EXPECT_EQ(download.packetSizeBytes, 10000000u);
  EXPECT_EQ(download.sendBufferSizeBytes, 65536);
  EXPECT_EQ(download.recvBufferSizeBytes, 1048576);
  EXPECT_FALSE(download.enableKmod);
  EXPECT_EQ(download.maxBytesPerConnection, 900000000u);
  EXPECT_EQ(download.transferFlags, kTransferTrunc | kTransferWaitAll);
  EXPECT_EQ(download.measureMethod, kMeasureMethodClient);
  EXPECT_FALSE(download.isServerUploadEnabled);
  // The map holds base-class pointers, so the cast is needed to reach numServers and skip. It
  // gives null when the object has another type, hence the ASSERT_TRUE before the first
  // dereference. at() throws for a missing scope, which the test framework reports as a failure.
  auto initial = std::dynamic_pointer_cast<const RoundRobinConnectionStrategy>(
      download.connectionStrategies.at(ConnectionScope::Initial));
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->numServers, 3);
  EXPECT_EQ(initial->skip, 1);
  auto scaled = std::dynamic_pointer_cast<const LookupConnectionStrategy>(
      download.connectionStrategies.at(ConnectionScope::Scaled));
  ASSERT_TRUE(scaled);
  // The strategy is filed under Scaled but names Initial: a lookup strategy refers to another
  // scope's entry instead of carrying server numbers of its own.
  EXPECT_EQ(scaled->scope, ConnectionScope::Initial);
  EXPECT_EQ(download.connectionStrategies.at(ConnectionScope::Reconnect)->type,
            ConnectionStrategy::kSameServer);

  // The same call gives kMeasureMethodServer when the document has no suite object, so this shows
  // that the result follows the upload stage's setting.
  EXPECT_EQ(suite.getMeasureMethod(StageType::Upload), kMeasureMethodClient);
  EXPECT_EQ(suite.getServers().size(), 1u);  // the one default record
  EXPECT_EQ(suite.getServers()[0].id, -1);
  // The identifier's text is not predictable, so its length is checked: 32 hexadecimal digits and
  // 4 hyphens make 36 characters.
  EXPECT_EQ(suite.getTestUuid().size(), 36u);
}

// The document is valid but has no "suite" key, so each value below comes from the defaults. They
// are written out as literals instead of being compared with default-constructed records, which
// would change along with the code and hide a changed default.
TEST(SuiteConfigTest, NoSuiteObjectGivesTheDefaults) {
  Suite suite = parseSuite(jsonTree(R"({"servers": []})"));
  ASSERT_EQ(stageTypes(suite),
            (std::vector<StageType>{StageType::Latency, StageType::Download, StageType::Upload}));

  const Engine& engine = suite.getEngine();
  EXPECT_FALSE(engine.isUploadFirst);
  EXPECT_TRUE(engine.isSuperSpeedEnabled);
  EXPECT_TRUE(engine.isIPv6Enabled);
  EXPECT_EQ(engine.testDurationSeconds, 15);
  EXPECT_EQ(engine.minTestDurationSeconds, 5);
  EXPECT_EQ(engine.threadCount, 1);
  EXPECT_EQ(engine.tcpDownloadBufferBytes, -1);
  EXPECT_EQ(engine.tcpUploadBufferBytes, -1);
  EXPECT_EQ(engine.pingCount, 5);
  EXPECT_EQ(engine.packetSizeBytes, 32000000u);
  EXPECT_EQ(engine.downloadMaxBytesPerConnection, 0u);
  EXPECT_EQ(engine.uploadMaxBytesPerConnection, 0u);

  const Dynamic& dynamic = suite.getDynamic();
  EXPECT_EQ(dynamic.stableStop.fastEmaPeriod, 12);
  EXPECT_EQ(dynamic.stableStop.slowEmaPeriod, 26);
  EXPECT_EQ(dynamic.stableStop.stopCount, 9);
  EXPECT_EQ(dynamic.stableStop.stopDelta, 420);
  EXPECT_FALSE(dynamic.stableStop.isEnabled);
  EXPECT_FALSE(dynamic.stableStop.isReportEnabled);
  // Both directions share one set of scaling defaults. The braces copy the two records into a
  // temporary list that lives as long as the loop.
  for (const Scaling& scaling : {dynamic.upload, dynamic.download}) {
    EXPECT_FALSE(scaling.isScalingEnabled);
    EXPECT_EQ(scaling.scalingFactor, 100000u);
    EXPECT_EQ(scaling.maxConnections, 22);
  }

  const LoadedLatency& loaded = suite.getLoadedLatency();
  EXPECT_FALSE(loaded.enableTcp || loaded.enableUdp || loaded.enableAppleUdp);
  EXPECT_EQ(loaded.minDelayMicros, 50000u);
  // The default minimum and maximum are equal, so the range is a single value. A document that
  // raises just the minimum therefore ends up with inverted bounds, a case covered in
  // ZeroAndNegativeValues.
  EXPECT_EQ(loaded.maxDelayMicros, 50000u);
  EXPECT_EQ(loaded.minBurstCount, 1u);
  EXPECT_EQ(loaded.maxBurstCount, 1u);

  const ServerSelection& selection = suite.getServerSelection();
  EXPECT_EQ(selection.serverCount, 10);
  EXPECT_EQ(selection.pingCount, 3);
  EXPECT_EQ(selection.maxConcurrency, 10);
  EXPECT_EQ(selection.latencyMethod, StatisticType::Min);

  const PacketLoss& packetLoss = suite.getPacketLoss();
  EXPECT_EQ(packetLoss.pingCount, 500u);
  EXPECT_EQ(packetLoss.packetLossDelayMicroseconds, 50000u);
  EXPECT_EQ(packetLoss.testDurationSeconds, 15);
  EXPECT_EQ(packetLoss.networkTimeout, 3);

  const Stage& latency = suite.getStages()[0];
  EXPECT_EQ(latency.pingCount, 5u);
  EXPECT_EQ(latency.testDurationSeconds, 15);
  EXPECT_EQ(latency.networkTimeout, 3);
  EXPECT_EQ(latency.method, StatisticType::Min);
  EXPECT_EQ(latency.transferFlags, 0);
  EXPECT_EQ(latency.threadCount, 1);

  const Stage& download = suite.getStages()[1];
  EXPECT_EQ(download.threadCount, 1);
  EXPECT_EQ(download.testDurationSeconds, 15);
  EXPECT_EQ(download.minTestDurationSeconds, 5);
  EXPECT_EQ(download.packetSizeBytes, 32000000u);
  EXPECT_EQ(download.maxBytesPerConnection, 0u);
  // Both buffer sizes are the engine's default of -1, passed down because the stage sets none.
  EXPECT_EQ(download.sendBufferSizeBytes, -1);
  EXPECT_EQ(download.recvBufferSizeBytes, -1);
  EXPECT_EQ(download.blockSize, 0u);
  EXPECT_EQ(download.windowCount, 20);
  EXPECT_EQ(download.networkTimeout, 3);
  EXPECT_EQ(download.packetLossDelayMicroseconds, 50000u);
  // Download starts with transfer flags set, while latency and upload start at 0.
  EXPECT_EQ(download.transferFlags, 18);
  EXPECT_TRUE(download.enableKmod);
  EXPECT_TRUE(download.isSuperSpeedEnabled);
  EXPECT_FALSE(download.isServerUploadEnabled);
  EXPECT_EQ(download.measureMethod, 1u);
  expectDefaultStrategies(download);

  const Stage& upload = suite.getStages()[2];
  EXPECT_EQ(upload.transferFlags, 0);
  // Upload differs from download in its defaults: server upload is enabled and the server's
  // measurement is used, while download starts with both the other way.
  EXPECT_TRUE(upload.isServerUploadEnabled);
  EXPECT_EQ(upload.measureMethod, kMeasureMethodServer);
  expectDefaultStrategies(upload);

  EXPECT_EQ(suite.getMeasureMethod(StageType::Upload), kMeasureMethodServer);
  EXPECT_EQ(suite.getMeasureMethod(StageType::Download), kMeasureMethodClient);
  // The list has no Metadata stage. For a type without a stage the answer is kMeasureMethodClient.
  EXPECT_EQ(suite.getMeasureMethod(StageType::Metadata), kMeasureMethodClient);
}

// Download sets just threadCount and upload is an empty object, so whatever else the two stages
// show must come from the engine. The engine numbers differ from the defaults, which tells an
// inherited value from a default one: 20 seconds against 15, for example.
TEST(SuiteConfigTest, StageValuesFallBackToTheEngine) {
  Suite suite = parseSuite(jsonTree(R"({"suite": {"global": {"engine": {
      "isSuperSpeedEnabled": false, "testDurationSeconds": 20, "minTestDurationSeconds": 8,
      "threadCount": 4, "tcpDownloadBufferBytes": 1000, "tcpUploadBufferBytes": 2000,
      "packetSizeBytes": 777, "downloadMaxBytesPerConnection": 111,
      "uploadMaxBytesPerConnection": 222}},
      "testStage": {"download": {"threadCount": 2}, "upload": {}}}})"));
  const Stage& download = suite.getStages()[1];
  const Stage& upload = suite.getStages()[2];
  // The fallback works key by key: download keeps its own 2 threads yet takes its durations,
  // buffers and sizes from the engine.
  EXPECT_EQ(download.threadCount, 2);
  EXPECT_EQ(upload.threadCount, 4);
  for (const Stage* stage : {&download, &upload}) {
    EXPECT_EQ(stage->testDurationSeconds, 20);
    EXPECT_EQ(stage->minTestDurationSeconds, 8);
    // The buffers follow the direction of the socket, not the kind of stage, so a download stage
    // also sends with 2000 and an upload stage also receives with 1000.
    EXPECT_EQ(stage->sendBufferSizeBytes, 2000);  // the engine's upload buffer
    EXPECT_EQ(stage->recvBufferSizeBytes, 1000);  // the engine's download buffer
    EXPECT_EQ(stage->packetSizeBytes, 777u);
    EXPECT_FALSE(stage->isSuperSpeedEnabled);
  }
  // The byte limit, unlike the buffers, does depend on the stage: each takes the engine key for
  // its own direction.
  EXPECT_EQ(download.maxBytesPerConnection, 111u);
  EXPECT_EQ(upload.maxBytesPerConnection, 222u);
  // The latency stage keeps its own defaults.
  EXPECT_EQ(suite.getStages()[0].testDurationSeconds, 15);
}

// The engine's ping count is looked up by the path suite.testStage.latency.pingCount, starting
// inside the engine object. The first document has that path at its root, which leaves the engine
// at 5; the second repeats it under "engine" and gives 9.
TEST(SuiteConfigTest, EnginePingCountIsANestedPath) {
  EXPECT_EQ(parseSuite(jsonTree(R"({"suite": {"testStage": {"latency": {"pingCount": 9}}}})"))
                .getEngine()
                .pingCount,
            5);
  EXPECT_EQ(parseSuite(jsonTree(R"({"suite": {"global": {"engine":
                {"suite": {"testStage": {"latency": {"pingCount": 9}}}}}}})"))
                .getEngine()
                .pingCount,
            9);
  // Created here so that it sees just the last parse. 255 is the highest count accepted as it
  // stands, so it must pass without a message; 256 is cut to 255 with a warning in
  // ZeroAndNegativeValues.
  Testing::ScopedCaptureLogger log;
  EXPECT_EQ(parseSuite(jsonTree(R"({"suite": {"global": {"engine":
                {"suite": {"testStage": {"latency": {"pingCount": 255}}}}}}})"))
                .getEngine()
                .pingCount,
            255);
  EXPECT_TRUE(log->lines().empty());
}

// Text in a numeric key, a fraction for an integer and a number out of range are treated alike:
// the default replaces them, not a rounded or wrapped value. For instance, maxConnections 300
// gives 22, not 300 - 256 = 44, and stopDelta 1.5 gives 420, not 1.
TEST(SuiteConfigTest, ValuesThatDoNotConvertTakeTheDefault) {
  Suite suite = parseSuite(jsonTree(R"({"suite": {"global": {
      "engine": {"threadCount": "abc", "testDurationSeconds": 70000, "isUploadFirst": "maybe"},
      "dynamic": {"download": {"maxConnections": 300, "scalingFactor": "x"},
                  "stableStop": {"stopDelta": 1.5}}},
      "testStage": {"latency": {"method": "Max", "pingCount": "many"},
                    "serverSelection": {"serverCount": 256, "latencyMethod": "mean"}}}})"));
  EXPECT_EQ(suite.getEngine().threadCount, 1);
  EXPECT_EQ(suite.getEngine().testDurationSeconds, 15);
  EXPECT_FALSE(suite.getEngine().isUploadFirst);
  EXPECT_EQ(suite.getDynamic().download.maxConnections, 22);
  EXPECT_EQ(suite.getDynamic().download.scalingFactor, 100000u);
  EXPECT_EQ(suite.getDynamic().stableStop.stopDelta, 420);
  // A method that is present is handled differently from a missing one, which gives Min: "Max"
  // ends up as Mean.
  EXPECT_EQ(suite.getStages()[0].method, StatisticType::Mean);
  EXPECT_EQ(suite.getStages()[0].pingCount, 5u);
  EXPECT_EQ(suite.getServerSelection().serverCount, 10);
  EXPECT_EQ(suite.getServerSelection().latencyMethod, StatisticType::Mean);
}

// Values that would stall or break a run are replaced, each with a warning.
TEST(SuiteConfigTest, ZeroAndNegativeValues) {
  // One row is a document, a predicate on the parsed suite and text to look for in the log. Some
  // rows give just the key and the rejected value, others also the reason and the replacement.
  struct Case {
    const char* document;
    std::function<bool(const Suite&)> check;
    const char* warning;
  };
  // Two kinds of repair appear in the rows: a value that is too small goes back to a fallback,
  // while too many connections or pings are cut to the limit. Rows for a stage key expect the
  // stage name in the message, as in "download.threadCount = 0".
  const Case cases[] = {
      {R"({"suite": {"global": {"engine": {"threadCount": 0}}}})",
       [](const Suite& s) {
         // Checking the stage as well shows that it inherits the repaired 1 and not the 0 from the
         // document.
         return s.getEngine().threadCount == 1 && s.getStages()[1].threadCount == 1;
       },
       "threadCount = 0"},
      {R"({"suite": {"testStage": {"download": {"threadCount": 0}}}})",
       [](const Suite& s) { return s.getStages()[1].threadCount == 1; },
       "download.threadCount = 0"},
      // Past what a stage holds: as many connections as it can hold.
      {R"({"suite": {"global": {"engine": {"threadCount": 256}}}})",
       [](const Suite& s) {
         // The engine is cut to 255 and both stages inherit that number. Kept in 8 bits without
         // the check, 256 would become 0.
         return s.getEngine().threadCount == 255 && s.getStages()[1].threadCount == 255 &&
                s.getStages()[2].threadCount == 255;
       },
       "threadCount = 256 is not usable (more than 255 connections); using 255"},
      {R"({"suite": {"testStage": {"download": {"threadCount": 1000}}}})",
       [](const Suite& s) {
         // Repairing one stage leaves the other alone: upload still has the engine's default of 1.
         return s.getStages()[1].threadCount == 255 && s.getStages()[2].threadCount == 1;
       },
       "download.threadCount = 1000"},
      {R"({"suite": {"testStage": {"upload": {"threadCount": 257}}}})",
       [](const Suite& s) { return s.getStages()[2].threadCount == 255; },
       "upload.threadCount = 257"},
      {R"({"suite": {"testStage": {"latency": {"networkTimeout": 0}}}})",
       [](const Suite& s) { return s.getStages()[0].networkTimeout == 3; },
       "latency.networkTimeout = 0"},
      {R"({"suite": {"testStage": {"packetLoss": {"networkTimeout": 0}}}})",
       [](const Suite& s) { return s.getPacketLoss().networkTimeout == 3; },
       "packetloss.networkTimeout = 0"},
      {R"({"suite": {"global": {"engine": {"testDurationSeconds": 0}}}})",
       [](const Suite& s) {
         // Download inherits the repaired 15. The rows that follow cover a zero in a stage itself:
         // upload goes back to the engine's 20, while latency and packet loss go back to their own
         // 15.
         return s.getEngine().testDurationSeconds == 15 &&
                s.getStages()[1].testDurationSeconds == 15;
       },
       "testDurationSeconds = 0"},
      {R"({"suite": {"global": {"engine": {"testDurationSeconds": 20}},
                     "testStage": {"upload": {"testDurationSeconds": 0}}}})",
       [](const Suite& s) { return s.getStages()[2].testDurationSeconds == 20; },
       "upload.testDurationSeconds = 0"},
      {R"({"suite": {"testStage": {"latency": {"testDurationSeconds": 0}}}})",
       [](const Suite& s) { return s.getStages()[0].testDurationSeconds == 15; },
       "latency.testDurationSeconds = 0"},
      {R"({"suite": {"testStage": {"packetLoss": {"testDurationSeconds": 0}}}})",
       [](const Suite& s) { return s.getPacketLoss().testDurationSeconds == 15; },
       "packetloss.testDurationSeconds = 0"},
      {R"({"suite": {"testStage": {"serverSelection": {"maxConcurrency": 0}}}})",
       [](const Suite& s) { return s.getServerSelection().maxConcurrency == 1; },
       "maxConcurrency = 0"},
      {R"({"suite": {"global": {"engine": {"packetSizeBytes": -1}}}})",
       [](const Suite& s) {
         // The size is held unsigned, so -1 must be caught before conversion or it would turn into
         // a huge count. For a stage, the replacement depends on its byte limit: packetSizeBytes 0
         // with maxBytesPerConnection 4000 gives 4000, and without a limit the engine's 32000000.
         return s.getEngine().packetSizeBytes == 32000000 &&
                s.getStages()[1].packetSizeBytes == 32000000;
       },
       "packetSizeBytes = -1"},
      {R"({"suite": {"global": {"engine": {"packetSizeBytes": 0}}}})",
       [](const Suite& s) { return s.getEngine().packetSizeBytes == 32000000; },
       "packetSizeBytes = 0"},
      {R"({"suite": {"testStage": {"download": {"packetSizeBytes": 0, "maxBytesPerConnection": 4000}}}})",
       [](const Suite& s) { return s.getStages()[1].packetSizeBytes == 4000; },
       "download.packetSizeBytes = 0"},
      {R"({"suite": {"testStage": {"upload": {"packetSizeBytes": 0}}}})",
       [](const Suite& s) { return s.getStages()[2].packetSizeBytes == 32000000; },
       "upload.packetSizeBytes = 0"},
      // 2^53 + 1 bytes: no longer a count a transfer command can name.
      {R"({"suite": {"global": {"engine": {"packetSizeBytes": 9007199254740993}}}})",
       [](const Suite& s) {
         // A double holds every integer exactly up to 2^53 = 9007199254740992, and the value here
         // is one more. TransferSizesUpTo2To53AreKept covers the other side of this boundary.
         return s.getEngine().packetSizeBytes == 32000000 &&
                s.getStages()[2].packetSizeBytes == 32000000;
       },
       "packetSizeBytes = 9007199254740993"},
      {R"({"suite": {"testStage": {"upload": {"packetSizeBytes": 9007199254740993}}}})",
       [](const Suite& s) { return s.getStages()[2].packetSizeBytes == 32000000; },
       "upload.packetSizeBytes = 9007199254740993"},
      {R"({"suite": {"testStage": {"download": {"packetSizeBytes": 9223372036854775807,
                                                "maxBytesPerConnection": 4000}}}})",
       [](const Suite& s) { return s.getStages()[1].packetSizeBytes == 4000; },
       "download.packetSizeBytes = 9223372036854775807"},
      {R"({"suite": {"testStage": {"download": {"maxBytesPerConnection": 9007199254740993}}}})",
       [](const Suite& s) {
         // An oversized byte limit goes back to 0 instead of being cut to 2^53, and the packet
         // size keeps its default.
         return s.getStages()[1].maxBytesPerConnection == 0 &&
                s.getStages()[1].packetSizeBytes == 32000000;
       },
       "download.maxBytesPerConnection = 9007199254740993"},
      {R"({"suite": {"global": {"engine": {"downloadMaxBytesPerConnection": -5}}}})",
       [](const Suite& s) { return s.getStages()[1].maxBytesPerConnection == 0; },
       "downloadMaxBytesPerConnection = -5"},
      {R"({"suite": {"testStage": {"download": {"blockSize": -4}}}})",
       [](const Suite& s) { return s.getStages()[1].blockSize == 0; }, "blockSize = -4"},
      {R"({"suite": {"testStage": {"packetLoss": {"packetLossDelayMicroseconds": -1}}}})",
       [](const Suite& s) { return s.getPacketLoss().packetLossDelayMicroseconds == 50000; },
       "packetLossDelayMicroseconds = -1"},
      {R"({"suite": {"testStage": {"packetLoss": {"pingCount": -1}}}})",
       [](const Suite& s) { return s.getPacketLoss().pingCount == 500; }, "pingCount = -1"},
      {R"({"suite": {"global": {"dynamic": {"upload": {"scalingFactor": -100}}}}})",
       [](const Suite& s) { return s.getDynamic().upload.scalingFactor == 100000; },
       "scalingFactor = -100"},
      {R"({"suite": {"global": {"loadedLatency": {"minDelayMicros": -1, "maxBurstCount": -2}}}})",
       [](const Suite& s) {
         // Two unusable keys in one document are repaired independently: the delay goes to 50000
         // and the burst count to 1. The row looks for the first warning.
         return s.getLoadedLatency().minDelayMicros == 50000 &&
                s.getLoadedLatency().maxBurstCount == 1;
       },
       "minDelayMicros = -1"},
      {R"({"suite": {"global": {"engine": {"suite": {"testStage": {"latency": {"pingCount": -3}}}}}}})",
       [](const Suite& s) { return s.getEngine().pingCount == 5; }, "pingCount = -3"},
      // The HTTP fallback's pings: more than its latency phase takes, past 32 bits too.
      {R"({"suite": {"global": {"engine": {"suite": {"testStage": {"latency": {"pingCount": 256}}}}}}})",
       [](const Suite& s) { return s.getEngine().pingCount == 255; },
       "suite.testStage.latency.pingCount = 256 is not usable (more than 255 pings); using 255"},
      {R"({"suite": {"global": {"engine": {"suite": {"testStage": {"latency": {"pingCount": 9223372036854775807}}}}}}})",
       [](const Suite& s) { return s.getEngine().pingCount == 255; },
       "pingCount = 9223372036854775807 is not usable (more than 255 pings); using 255"},
      {R"({"suite": {"global": {"loadedLatency": {"minDelayMicros": 90000, "maxDelayMicros": 10000}}}})",
       [](const Suite& s) {
         // Inverted bounds are exchanged, not replaced by defaults, so both numbers from the
         // document survive.
         return s.getLoadedLatency().minDelayMicros == 10000 &&
                s.getLoadedLatency().maxDelayMicros == 90000;
       },
       "minimum above maximum"},
      {R"({"suite": {"global": {"loadedLatency": {"minBurstCount": 6, "maxBurstCount": 2}}}})",
       [](const Suite& s) {
         // The warning quotes the pair as the document gave it, 6/2, although the stored result is
         // 2/6.
         return s.getLoadedLatency().minBurstCount == 2 && s.getLoadedLatency().maxBurstCount == 6;
       },
       "minBurstCount/maxBurstCount = 6/2"},
      {R"({"suite": {"global": {"loadedLatency": {"minBurstCount": 3}}}})",
       [](const Suite& s) {
         // The bounds are compared after defaults are filled in: the given minimum 3 meets the
         // default maximum 1, and the exchange yields 1 to 3.
         return s.getLoadedLatency().minBurstCount == 1 && s.getLoadedLatency().maxBurstCount == 3;
       },
       "minimum above maximum"},
      // A period of 0 would make the stable-stop rule hold at once.
      {R"({"suite": {"global": {"dynamic": {"stableStop": {"fastEmaPeriod": 0, "slowEmaPeriod": -3}}}}})",
       [](const Suite& s) {
         // Each period returns to its own default, 12 and 26. The next row sets just the slow
         // period to 0, so its warning is checked separately.
         return s.getDynamic().stableStop.fastEmaPeriod == 12 &&
                s.getDynamic().stableStop.slowEmaPeriod == 26;
       },
       "fastEmaPeriod = 0"},
      {R"({"suite": {"global": {"dynamic": {"stableStop": {"slowEmaPeriod": 0}}}}})",
       [](const Suite& s) { return s.getDynamic().stableStop.slowEmaPeriod == 26; },
       "slowEmaPeriod = 0"},
      // A minimum past the duration would hold a byte-limited stage open past its end.
      {R"({"suite": {"global": {"engine": {"testDurationSeconds": 2, "minTestDurationSeconds": 5}},
                     "testStage": {"upload": {"maxBytesPerConnection": 1000}}}})",
       [](const Suite& s) {
         // Both stages inherit duration 2 and minimum 5, and the minimum is cut to the duration.
         // Download has no byte limit and is cut as well. The next row shows the same rule for a
         // stage's own numbers, where 9 becomes 3.
         return s.getStages()[1].minTestDurationSeconds == 2 &&
                s.getStages()[2].minTestDurationSeconds == 2;
       },
       "upload.minTestDurationSeconds = 5"},
      {R"({"suite": {"testStage": {"download": {"testDurationSeconds": 3, "minTestDurationSeconds": 9}}}})",
       [](const Suite& s) { return s.getStages()[1].minTestDurationSeconds == 3; },
       "download.minTestDurationSeconds = 9"},
  };
  for (const Case& c : cases) {
    // A new logger for each row keeps a warning from an earlier row from satisfying this one. It
    // must exist before parseSuite runs.
    Testing::ScopedCaptureLogger log;
    Suite suite = parseSuite(jsonTree(c.document));
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the printed
    // document identifies the row.
    EXPECT_TRUE(c.check(suite)) << c.document;
    EXPECT_TRUE(log->contains(c.warning)) << c.document;
    // Further warnings are allowed, since a bad value may be reported more than once, but a
    // message at another level fails the row.
    for (const auto& line : log->lines()) EXPECT_EQ(line.level, LogWarning) << line.message;
  }
}

// Exactly 2^53 is still usable, both as a byte limit and as a packet size, and must be stored
// unchanged without a warning.
TEST(SuiteConfigTest, TransferSizesUpTo2To53AreKept) {
  Testing::ScopedCaptureLogger log;
  Suite suite = parseSuite(jsonTree(
      R"({"suite": {"testStage": {"download": {"maxBytesPerConnection": 9007199254740992},
                                  "upload": {"packetSizeBytes": 9007199254740992}}}})"));
  EXPECT_EQ(suite.getStages()[1].maxBytesPerConnection, 9007199254740992u);
  EXPECT_EQ(suite.getStages()[2].packetSizeBytes, 9007199254740992u);
  EXPECT_TRUE(log->lines().empty());
}

// The parsed suites are dropped because just the log matters. Missing keys must stay silent, as
// "{}" shows, and putting an unusable value into the fixture would make this test fail.
TEST(SuiteConfigTest, UsableValuesWarnAboutNothing) {
  Testing::ScopedCaptureLogger log;
  parseSuite(jsonTree(readTestData("engine-config.json")));
  parseSuite(jsonTree("{}"));
  EXPECT_TRUE(log->lines().empty());
}

TEST(SuiteConfigTest, RecordOperations) {
  // A default-constructed suite is emptier than a parsed one: it has no stages, no server record
  // and no identifier. Its packet loss record still carries the usual defaults.
  Suite suite;
  EXPECT_TRUE(suite.getStages().empty());
  EXPECT_TRUE(suite.getServers().empty());
  EXPECT_EQ(suite.getServer().id, -1);  // an empty list gives a record without host
  EXPECT_EQ(suite.getServer().host, "");
  EXPECT_EQ(suite.getTestUuid(), "");
  EXPECT_FALSE(suite.isCommandRotationEnabled());
  EXPECT_EQ(suite.getSourceBinding().kind, 0u);
  EXPECT_EQ(suite.getPacketLoss().pingCount, 500u);
  EXPECT_EQ(suite.getProgressUpdateRate(), 60);
  // The interval is one second divided by the rate, cut to whole microseconds: 1000000 / 60 =
  // 16666.67 gives 16666.
  EXPECT_EQ(suite.getProgressIntervalMicros(), 16666u);
  EXPECT_EQ(suite.getMeasureMethod(StageType::Upload), 1u);

  // A rate of 0 must not take hold, because the interval is calculated by dividing by the rate.
  suite.setProgressUpdateRate(0);
  EXPECT_EQ(suite.getProgressUpdateRate(), 60);
  suite.setProgressUpdateRate(7);
  // 1000000 / 7 = 142857.14, again cut down to 142857.
  EXPECT_EQ(suite.getProgressIntervalMicros(), 142857u);

  Server a;
  a.id = 1;
  Server b;
  b.id = 2;
  suite.setServers({a, b});
  // getServer() gives the first entry of the list.
  EXPECT_EQ(suite.getServer().id, 1);
  // Replaces the whole list, not just its first entry: two servers become one.
  suite.setServer(b);
  ASSERT_EQ(suite.getServers().size(), 1u);
  EXPECT_EQ(suite.getServer().id, 2);

  Suite single(a);
  ASSERT_EQ(single.getServers().size(), 1u);
  EXPECT_EQ(single.getServer().id, 1);
  EXPECT_TRUE(single.getStages().empty());

  Stage upload(StageType::Upload);
  // Set before addStage, so the test does not depend on later changes to this object reaching the
  // suite. The same query gave 1 earlier, when the list was empty; now it must find the upload
  // stage behind the latency stage.
  upload.measureMethod = kMeasureMethodServer;
  suite.addStage(Latency());
  suite.addStage(upload);
  EXPECT_EQ(suite.getMeasureMethod(StageType::Upload), kMeasureMethodServer);
  suite.setSourceBinding(SourceBinding(SourceBinding::kInterface, "eth1"));
  EXPECT_EQ(suite.getSourceBinding().text, "eth1");

  // The copy must carry the settings made above: two stages, the source binding and the rate of 7.
  Suite copy = suite;
  EXPECT_EQ(copy.getStages().size(), 2u);
  EXPECT_EQ(copy.getSourceBinding(), suite.getSourceBinding());
  EXPECT_EQ(copy.getProgressUpdateRate(), 7);

  Engine engine;
  engine.threadCount = 9;
  // The setter's return value is read directly, which checks that it hands back the record with
  // the new number.
  EXPECT_EQ(suite.setEngine(engine).threadCount, 9);
  Dynamic dynamic;
  dynamic.upload.maxConnections = 3;
  EXPECT_EQ(suite.setDynamic(dynamic).upload.maxConnections, 3);
}

TEST(SuiteConfigTest, FromPartsCarriesADefaultServerAndAnIdentifier) {
  Engine engine;
  // Unlike the default constructor, this one supplies a server record and an identifier.
  Suite suite(engine, Dynamic(), ServerSelection(), Latency(), PacketLoss(),
              Stage(StageType::Upload), Stage(StageType::Download));
  ASSERT_EQ(suite.getServers().size(), 1u);
  EXPECT_EQ(suite.getServers()[0].port, 8080);
  EXPECT_EQ(suite.getTestUuid().size(), 36u);
  Suite other(engine, Dynamic(), ServerSelection(), Latency(), PacketLoss(),
              Stage(StageType::Upload), Stage(StageType::Download));
  // Both suites are built from the same arguments, so the identifier cannot be derived from them;
  // each construction has to produce a new one.
  EXPECT_NE(other.getTestUuid(), suite.getTestUuid());
  // Upload is passed before download but comes after it in the list, so the argument order does
  // not decide the run order. The result matches a parsed document that leaves isUploadFirst out.
  EXPECT_EQ(stageTypes(suite),
            (std::vector<StageType>{StageType::Latency, StageType::Download, StageType::Upload}));
}

}  // namespace
}  // namespace Quarn::Config
