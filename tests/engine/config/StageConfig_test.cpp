/*
 * Checks how stage settings are built, both by the Stage constructor and by parsing JSON. Parsing
 * starts from defaults that depend on the stage type, and each key that is present changes its own
 * part. Connection strategies are the strict part: a wrong scope, type or lookup raises a
 * ConfigurationError with an exact text, where other settings quietly fall back. Strategies may
 * refer to one another by scope, so chains are followed to find cycles. They are held by shared
 * pointers, which copies of a stage have in common.
 */
#include "engine/config/Stage.h"

#include <gtest/gtest.h>

#include "support/platform/JsonTree.h"

namespace Quarn::Config {
namespace {

using Testing::jsonTree;

// Parses with a default-constructed Engine, so the results depend only on the given object and the
// stage type.
Stage readStage(const std::string& object, StageType type) {
  ptree node = jsonTree(object);
  return parseStageConfig(&node, type, Engine());
}

TEST(StageConfigTest, GeneralConstructorSubstitutions) {
  // Zeros stand for "not given" here: the network timeout of 0 becomes 3 and the thread count of 0
  // becomes 1. The size comes from the fourth argument, 4000.
  Stage stage(StageType::Download, 0, 15, 4000, 0, 0, 0, 50000, -1, -1,
              defaultConnectionStrategies());
  EXPECT_EQ(stage.threadCount, 1);
  EXPECT_EQ(stage.networkTimeout, 3);
  EXPECT_EQ(stage.packetSizeBytes, 4000u);
  // 18 is 2 for trunc plus 16 for schedrt, the two flags a download has on by default.
  EXPECT_EQ(stage.transferFlags, 18);
  EXPECT_FALSE(stage.isServerUploadEnabled);

  // The same positions with real values: the timeout 7 and the thread count 2 are kept, and the
  // size now comes from the fifth argument, 99. An upload starts with no transfer flags.
  Stage upload(StageType::Upload, 7, 15, 0, 99, 2, 0, 50000, -1, -1, defaultConnectionStrategies());
  EXPECT_EQ(upload.networkTimeout, 7);
  EXPECT_EQ(upload.packetSizeBytes, 99u);
  EXPECT_EQ(upload.threadCount, 2);
  EXPECT_EQ(upload.transferFlags, 0);
  EXPECT_TRUE(upload.isServerUploadEnabled);
  EXPECT_EQ(upload.method, StatisticType::Mean);
  EXPECT_EQ(upload.windowCount, 20);
  EXPECT_EQ(upload.minTestDurationSeconds, 5);
  EXPECT_EQ(upload.measureMethod, 1u);
  EXPECT_TRUE(upload.enableKmod);

  PacketLoss packetLoss;
  EXPECT_EQ(packetLoss.type, StageType::PacketLoss);
  EXPECT_EQ(packetLoss.pingCount, 500u);
  EXPECT_EQ(packetLoss.packetLossDelayMicroseconds, 50000u);
  EXPECT_EQ(packetLoss.testDurationSeconds, 15);
  EXPECT_EQ(Latency().type, StageType::Latency);
}

TEST(StageConfigTest, TransferFlagSets) {
  struct Case {
    StageType type;
    const char* flags;  // the "transferFlags" object, or none
    uint8_t expected;
  };
  // The flags are bits: waitall 1, trunc 2, msgmore 4, nodelay 8 and schedrt 16. A key changes
  // only its own bit of the default, so a download with waitall gives 18 + 1 = 19, and one without
  // schedrt gives 18 - 16 = 2. A value that is no boolean, such as "sure", leaves the bit alone,
  // while the number 1 counts as true.
  const Case cases[] = {
      {StageType::Download, nullptr, 18},
      {StageType::Download, R"({"waitall": true})", 19},
      {StageType::Download, R"({"schedrt": false})", 2},
      {StageType::Download, R"({"trunc": false, "schedrt": false})", 0},
      {StageType::Download, R"({})", 18},
      {StageType::Download, R"({"waitall": "sure"})", 18},
      {StageType::Upload, nullptr, 0},
      {StageType::Upload, R"({"msgmore": true})", 4},
      {StageType::Upload, R"({"nodelay": true, "msgmore": true, "trunc": true, "waitall": true,
                             "schedrt": true})",
       31},
      {StageType::Upload, R"({"nodelay": 1})", 8},
  };
  for (const Case& c : cases) {
    // A null pointer leaves the whole key out, which is a different input from an empty
    // "transferFlags" object, though both must give the default.
    std::string object = c.flags ? std::string("{\"transferFlags\": ") + c.flags + "}" : "{}";
    EXPECT_EQ(readStage(object, c.type).transferFlags, c.expected) << object;
  }
  ptree node = jsonTree(R"({"transferFlags": {"nodelay": true}})");
  // The latency stage reads the same object. A result of exactly 8 shows that it starts with no
  // flag set.
  EXPECT_EQ(parseLatencyStage(&node).transferFlags, 8);
}

TEST(StageConfigTest, UploadMeasureMethodAndServerReport) {
  // Without any key an upload is measured by the server's report; the client's measurement has to
  // be asked for.
  Stage empty = readStage("{}", StageType::Upload);
  EXPECT_EQ(empty.measureMethod, kMeasureMethodServer);
  EXPECT_TRUE(empty.isServerUploadEnabled);
  EXPECT_EQ(readStage(R"({"isClientPrimaryMeasureMethod": true})", StageType::Upload).measureMethod,
            kMeasureMethodClient);
  EXPECT_FALSE(
      readStage(R"({"isServerUploadEnabled": false})", StageType::Upload).isServerUploadEnabled);
  // The download stage reads neither key.
  Stage download = readStage(R"({"isClientPrimaryMeasureMethod": false,
                                 "isServerUploadEnabled": true})",
                             StageType::Download);
  EXPECT_EQ(download.measureMethod, kMeasureMethodClient);
  EXPECT_FALSE(download.isServerUploadEnabled);
}

TEST(StageConfigTest, LatencyMethodNames) {
  // Letter case does not matter in the names. A missing method gives Min, yet the name "Max" gives
  // Mean, so absence and an unsupported name end differently.
  const std::pair<const char*, StatisticType> cases[] = {
      {R"({})", StatisticType::Min},
      {R"({"method": "median"})", StatisticType::Median},
      {R"({"method": "Max"})", StatisticType::Mean},
      {R"({"method": "MEAN"})", StatisticType::Mean},
      {R"({"method": "trimmedMean"})", StatisticType::TrimmedMean},
  };
  for (const auto& c : cases) {
    ptree node = jsonTree(c.first);
    EXPECT_EQ(parseLatencyStage(&node).method, c.second) << c.first;
  }
  // A missing stage node behaves like an empty object.
  EXPECT_EQ(parseLatencyStage(nullptr).method, StatisticType::Min);
}

TEST(StageConfigTest, ConnectionStrategies) {
  Stage reconnect = readStage(R"({"connectionStrategies": {"reconnect": {"type": "same-server"}}})",
                              StageType::Download);
  // Only the reconnect scope was configured; the other two must keep the single-server default,
  // which the next checks confirm.
  EXPECT_EQ(reconnect.connectionStrategies.at(ConnectionScope::Reconnect)->type,
            ConnectionStrategy::kSameServer);
  EXPECT_EQ(reconnect.connectionStrategies.at(ConnectionScope::Initial)->type,
            ConnectionStrategy::kSingleServer);
  EXPECT_EQ(reconnect.connectionStrategies.at(ConnectionScope::Scaled)->type,
            ConnectionStrategy::kSingleServer);

  Stage lookup =
      readStage(R"({"connectionStrategies": {"scaled": {"use": "initial"}}})", StageType::Download);
  // A "use" entry is stored as a lookup that names the other scope, not as a copy of that scope's
  // strategy. The cast gives null for any other strategy type, hence the fatal check before the
  // pointer is used.
  auto scaled = std::dynamic_pointer_cast<const LookupConnectionStrategy>(
      lookup.connectionStrategies.at(ConnectionScope::Scaled));
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->scope, ConnectionScope::Initial);

  struct RoundRobin {
    const char* settings;
    uint8_t numServers, skip;
  };
  // Text that is no number gives the defaults 10 and 0. A number that is too large is cut instead:
  // 300 - 256 = 44, unlike the eight-bit settings read through getOr, which take their default.
  const RoundRobin robins[] = {
      {R"({"type": "round-robin"})", 10, 0},
      {R"({"type": "round-robin", "numServers": 3, "skip": 2})", 3, 2},
      {R"({"type": "round-robin", "numServers": 300})", 44, 0},  // the low eight bits
      {R"({"type": "round-robin", "numServers": "x", "skip": "y"})", 10, 0},
  };
  for (const auto& r : robins) {
    Stage stage =
        readStage(std::string(R"({"connectionStrategies": {"initial": )") + r.settings + "}}",
                  StageType::Download);
    auto strategy = std::dynamic_pointer_cast<const RoundRobinConnectionStrategy>(
        stage.connectionStrategies.at(ConnectionScope::Initial));
    // Fatal, because the pointer is null when the parsed strategy is not a round-robin one.
    ASSERT_TRUE(strategy) << r.settings;
    EXPECT_EQ(strategy->numServers, r.numServers) << r.settings;
    EXPECT_EQ(strategy->skip, r.skip) << r.settings;
  }

  // A later entry of the same scope replaces an earlier one.
  Stage twice = readStage(R"({"connectionStrategies": {"initial": {"use": "scaled"},
                                                      "initial": {"type": "single-server"}}})",
                          StageType::Download);
  // Had the first entry won, this would be a lookup of the scaled scope and not a single-server
  // strategy.
  EXPECT_EQ(twice.connectionStrategies.at(ConnectionScope::Initial)->type,
            ConnectionStrategy::kSingleServer);

  // A lookup that ends at a real strategy is fine however long it is.
  EXPECT_NO_THROW(readStage(R"({"connectionStrategies": {"initial": {"use": "scaled"},
                                   "scaled": {"use": "reconnect"}}})",
                            StageType::Download));
}

TEST(StageConfigTest, StrategyErrorTexts) {
  // Each row pairs a strategies object with the full error text. Scope names are case-sensitive.
  // An absent type and an empty one are different errors. A scope that uses itself is reported as
  // such, even when another scope leads to it as in the last row; longer loops list the path from
  // the starting scope back to itself.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"Initial": {"type": "single-server"}})",
       "connectionStrategies: invalid scope 'Initial'"},
      {R"({"other": {}})", "connectionStrategies: invalid scope 'other'"},
      {R"({"scaled": {"use": "everything"}})",
       "Connection strategy 'scaled': invalid scope 'everything'"},
      {R"({"scaled": {}})", "Connection strategy 'scaled': no type provided"},
      {R"({"reconnect": {"numServers": 2}})", "Connection strategy 'reconnect': no type provided"},
      {R"({"initial": {"type": "same-server"}})",
       "Connection strategy 'same-server' is only valid for the reconnect scope"},
      {R"({"scaled": {"type": "same-server"}})",
       "Connection strategy 'same-server' is only valid for the reconnect scope"},
      {R"({"initial": {"type": "fastest"}})",
       "Connection strategy 'initial': invalid type 'fastest'"},
      {R"({"initial": {"type": ""}})", "Connection strategy 'initial': invalid type ''"},
      {R"({"scaled": {"use": "scaled"}})", "Connection strategy 'scaled': uses its own scope"},
      {R"({"initial": {"use": "scaled"}, "scaled": {"use": "initial"}})",
       "Connection strategy 'initial': lookup cycle 'initial' -> 'scaled' -> 'initial'"},
      {R"({"initial": {"use": "scaled"}, "scaled": {"use": "reconnect"},
           "reconnect": {"use": "initial"}})",
       "Connection strategy 'initial': lookup cycle 'initial' -> 'scaled' -> 'reconnect' -> "
       "'initial'"},
      {R"({"initial": {"use": "scaled"}, "scaled": {"use": "scaled"}})",
       "Connection strategy 'scaled': uses its own scope"},
  };
  for (const auto& c : cases) {
    std::string object = std::string(R"({"connectionStrategies": )") + c.first + "}";
    // A try block is used because the text has to be compared as well as the exception type.
    try {
      readStage(object, StageType::Download);
      // Reached only when parsing succeeds. The failure is not fatal, so the remaining rows still
      // run.
      ADD_FAILURE() << "no error for " << c.first;
    } catch (const ConfigurationError& error) {
      // Compares the characters; a plain equality check on two C strings would compare the
      // pointers.
      EXPECT_STREQ(error.what(), c.second);
    }
  }
  // The upload stage never reads strategies, so its errors cannot arise.
  EXPECT_NO_THROW(readStage(R"({"connectionStrategies": {"bad": {}}})", StageType::Upload));
}

TEST(StageConfigTest, StageAndScopeNames) {
  EXPECT_EQ(stageTypeName(StageType::PacketLoss), "packetloss");
  EXPECT_EQ(stageTypeName(StageType::LoadedLatency), "loadedlatency");
  // Values outside the enumeration are handled too, but differently: an unknown stage is named
  // "unknown", an unknown scope "initial".
  EXPECT_EQ(stageTypeName(static_cast<StageType>(42)), "unknown");
  EXPECT_EQ(connectionScopeName(ConnectionScope::Scaled), "scaled");
  EXPECT_EQ(connectionScopeName(ConnectionScope::Reconnect), "reconnect");
  EXPECT_EQ(connectionScopeName(static_cast<ConnectionScope>(9)), "initial");
  EXPECT_TRUE(parseConnectionScope("reconnect") == ConnectionScope::Reconnect);
  // Parsing needs the exact lower-case name. Other text gives an empty result and no fallback
  // scope, which is what lets the caller report an invalid scope.
  EXPECT_FALSE(parseConnectionScope("Reconnect"));
  EXPECT_FALSE(parseConnectionScope(""));
}

TEST(StageConfigTest, CopiesShareStrategies) {
  Stage stage = readStage(R"({"connectionStrategies": {"initial": {"type": "round-robin"}}})",
                          StageType::Download);
  Stage copy = stage;
  // Equal addresses show that copying a stage copies the pointers and not the strategies, so a
  // strategy object belongs to every copy at once and lives until the last one is gone.
  EXPECT_EQ(copy.connectionStrategies.at(ConnectionScope::Initial).get(),
            stage.connectionStrategies.at(ConnectionScope::Initial).get());
}

}  // namespace
}  // namespace Quarn::Config
