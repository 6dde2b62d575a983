#include "engine/config/Stage.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace Quarn {

std::string stageTypeName(StageType type) {
  // There is no default label, so a compiler that checks switches over enums can report an
  // enumerator without a name. A value outside the enumerators falls through to "unknown".
  switch (type) {
    case StageType::None:
      return "none";
    case StageType::Primer:
      return "primer";
    case StageType::Latency:
      return "latency";
    case StageType::Download:
      return "download";
    case StageType::Upload:
      return "upload";
    case StageType::Traceroute:
      return "traceroute";
    case StageType::Metadata:
      return "metadata";
    case StageType::PacketLoss:
      return "packetloss";
    case StageType::CpuMetrics:
      return "cpumetrics";
    case StageType::LoadedLatency:
      return "loadedlatency";
  }
  return "unknown";
}

std::string connectionScopeName(ConnectionScope scope) {
  switch (scope) {
    case ConnectionScope::Scaled:
      return "scaled";
    case ConnectionScope::Reconnect:
      return "reconnect";
    default:
      return "initial";
  }
}

// The inverse of connectionScopeName. The match is exact and case-sensitive; other text gives
// nullopt, which the callers here turn into a ConfigurationError.
std::optional<ConnectionScope> parseConnectionScope(const std::string& text) {
  if (text == "initial") return ConnectionScope::Initial;
  if (text == "scaled") return ConnectionScope::Scaled;
  if (text == "reconnect") return ConnectionScope::Reconnect;
  return std::nullopt;
}

namespace Config {

ConnectionStrategyMap defaultConnectionStrategies() {
  // One object serves all three scopes; sharing it is possible because the strategy is const.
  auto single = std::make_shared<const SingleServerConnectionStrategy>();
  return {{ConnectionScope::Initial, single},
          {ConnectionScope::Scaled, single},
          {ConnectionScope::Reconnect, single}};
}

// The initializers read the parameters, which hide the members of the same name, so the order in
// which the members are initialized does not matter. A packet size of 0 takes the byte limit, and
// stays 0 when that is 0 too. Zero thread counts and time-outs become 1 and 3 without a warning,
// while a zero duration is kept.
Stage::Stage(StageType type, uint8_t networkTimeout, uint16_t testDurationSeconds,
             uint64_t maxBytesPerConnection, uint64_t packetSizeBytes, uint8_t threadCount,
             uint64_t pingCount, uint64_t packetLossDelayMicroseconds, int32_t sendBufferSizeBytes,
             int32_t recvBufferSizeBytes, ConnectionStrategyMap connectionStrategies)
    : type(type),
      testDurationSeconds(testDurationSeconds),
      maxBytesPerConnection(maxBytesPerConnection),
      packetSizeBytes(packetSizeBytes == 0 ? maxBytesPerConnection : packetSizeBytes),
      threadCount(threadCount == 0 ? 1 : threadCount),
      networkTimeout(networkTimeout == 0 ? kDefaultNetworkTimeoutSeconds : networkTimeout),
      pingCount(pingCount),
      packetLossDelayMicroseconds(packetLossDelayMicroseconds),
      sendBufferSizeBytes(sendBufferSizeBytes),
      recvBufferSizeBytes(recvBufferSizeBytes),
      transferFlags(type == StageType::Download ? kDefaultDownloadTransferFlags : 0),
      isServerUploadEnabled(type == StageType::Upload),
      connectionStrategies(std::move(connectionStrategies)) {}

// Packet size and byte limit are both 0 here, so the packet size stays 0 until it is set;
// parseStageConfig does that from the node or the engine.
Stage::Stage(StageType type)
    : Stage(type, kDefaultNetworkTimeoutSeconds, kDefaultTestDurationSeconds, 0, 0,
            kDefaultThreadCount, 0, kDefaultPacketLossDelayMicros, kDefaultBufferBytes,
            kDefaultBufferBytes, defaultConnectionStrategies()) {}

PacketLoss::PacketLoss(uint64_t pingCount, uint64_t packetLossDelayMicroseconds,
                       uint16_t testDurationSeconds)
    : Stage(StageType::PacketLoss) {
  // These are members of the base class, so they cannot stand in this constructor's initializer
  // list; `this->` tells them from the parameters. The values are taken as given, zeros included.
  this->pingCount = pingCount;
  this->packetLossDelayMicroseconds = packetLossDelayMicroseconds;
  this->testDurationSeconds = testDurationSeconds;
}

namespace {

// Values of 0 that would stall a stage: no connections, no time-out, no duration.
void replaceZeros(Stage& stage, uint16_t defaultDuration) {
  // The stage's type name prefixes the key in the log, as in "download.threadCount", because the
  // same keys occur in several stages.
  const std::string name = stageTypeName(stage.type);
  if (stage.threadCount == 0) {
    warnReplaced(name + ".threadCount", "0", "must not be 0", std::to_string(kDefaultThreadCount));
    stage.threadCount = kDefaultThreadCount;
  }
  if (stage.networkTimeout == 0) {
    warnReplaced(name + ".networkTimeout", "0", "must not be 0",
                 std::to_string(kDefaultNetworkTimeoutSeconds));
    stage.networkTimeout = kDefaultNetworkTimeoutSeconds;
  }
  if (stage.testDurationSeconds == 0) {
    warnReplaced(name + ".testDurationSeconds", "0", "must not be 0",
                 std::to_string(defaultDuration));
    stage.testDurationSeconds = defaultDuration;
  }
}

std::shared_ptr<const ConnectionStrategy> readStrategy(ConnectionScope scope, const ptree& node) {
  const std::string scopeText = connectionScopeName(scope);
  // "use" takes precedence: when it is present, "type" is not looked at. A scope that names itself
  // passes here and is rejected by checkLookups.
  if (const ptree* use = findNode(&node, "use")) {
    const std::string useText = use->data();
    std::optional<ConnectionScope> target = parseConnectionScope(useText);
    if (!target) {
      throw ConfigurationError("Connection strategy '" + scopeText + "': invalid scope '" +
                               useText + "'");
    }
    return std::make_shared<const LookupConnectionStrategy>(*target);
  }
  // Tells an absent "type" from an unknown one, so that each gets its own message.
  if (findNode(&node, "type") == nullptr) {
    throw ConfigurationError("Connection strategy '" + scopeText + "': no type provided");
  }
  const std::string type = getOr("type", &node, "");
  if (type == "single-server") return std::make_shared<const SingleServerConnectionStrategy>();
  if (type == "round-robin") {
    int numServers = getOr("numServers", &node, kDefaultRoundRobinServers);
    int skip = getOr("skip", &node, kDefaultRoundRobinSkip);
    return std::make_shared<const RoundRobinConnectionStrategy>(static_cast<uint8_t>(numServers),
                                                                static_cast<uint8_t>(skip));
  }
  if (type == "same-server") {
    if (scope != ConnectionScope::Reconnect) {
      throw ConfigurationError(
          "Connection strategy 'same-server' is only valid for the reconnect scope");
    }
    return std::make_shared<const SameServerConnectionStrategy>();
  }
  throw ConfigurationError("Connection strategy '" + scopeText + "': invalid type '" + type + "'");
}

// A lookup chain must end at a strategy that is no lookup; one that comes back to a
// scope it already passed would never resolve.
void checkLookups(const ConnectionStrategyMap& strategies) {
  // Gives the scope a lookup points to, and nullopt for a null pointer or any other kind of
  // strategy. The test of the type is what makes the downcast valid.
  auto lookupTarget = [](const std::shared_ptr<const ConnectionStrategy>& strategy) {
    return strategy && strategy->type == ConnectionStrategy::kLookup
               ? std::optional<ConnectionScope>(
                     static_cast<const LookupConnectionStrategy&>(*strategy).scope)
               : std::nullopt;
  };
  // All self-references are looked for before any chain is followed. Otherwise initial -> scaled
  // -> scaled could be reported as a cycle of "initial" instead of as the mistake in "scaled".
  for (const auto& entry : strategies) {
    if (lookupTarget(entry.second) == entry.first) {
      throw ConfigurationError("Connection strategy '" + connectionScopeName(entry.first) +
                               "': uses its own scope");
    }
  }
  for (const auto& entry : strategies) {
    std::vector<ConnectionScope> chain{entry.first};
    std::optional<ConnectionScope> next = lookupTarget(entry.second);
    while (next) {
      bool seen = std::find(chain.begin(), chain.end(), *next) != chain.end();
      // Added before the test of `seen`, so the path in the message ends with the repeated scope:
      // 'initial' -> 'scaled' -> 'initial'. Each round adds a new scope or throws, which bounds
      // the loop.
      chain.push_back(*next);
      if (seen) {
        std::string path;
        for (ConnectionScope scope : chain) {
          path += (path.empty() ? "'" : " -> '") + connectionScopeName(scope) + "'";
        }
        throw ConfigurationError("Connection strategy '" + connectionScopeName(entry.first) +
                                 "': lookup cycle " + path);
      }
      auto found = strategies.find(*next);
      // A target that has no entry in the map ends the chain without an error.
      next = found == strategies.end() ? std::nullopt : lookupTarget(found->second);
    }
  }
}

}  // namespace

// Changes just the flags the node names. A flag that is missing or does not convert keeps its
// present state, so the stage must already hold the defaults of its type.
void parseTransferFlags(Stage& stage, const ptree* node) {
  const ptree* flags = findNode(node, "transferFlags");
  if (flags == nullptr) return;
  const std::pair<const char*, uint8_t> bits[] = {
      {"nodelay", kTransferNoDelay}, {"msgmore", kTransferMsgMore}, {"trunc", kTransferTrunc},
      {"waitall", kTransferWaitAll}, {"schedrt", kTransferSchedRt},
  };
  uint8_t result = stage.transferFlags;
  for (const auto& bit : bits) {
    bool set = getOr(bit.first, flags, (stage.transferFlags & bit.second) != 0);
    // A flag can be switched off as well as on: with flags of 5, setting the bit of value 1 to
    // false leaves 4. The cast is needed because the bit operators work on int.
    result = static_cast<uint8_t>(set ? (result | bit.second) : (result & ~bit.second));
  }
  stage.transferFlags = result;
}

void parseConnectionStrategies(Stage& stage, const ptree* node) {
  const ptree* object = findNode(node, "connectionStrategies");
  if (object == nullptr) return;
  // Works on a copy, so an exception leaves the stage's own map unchanged. Scopes the node does
  // not name keep their present strategy.
  ConnectionStrategyMap strategies = stage.connectionStrategies;
  for (const auto& child : *object) {
    std::optional<ConnectionScope> scope = parseConnectionScope(child.first);
    if (!scope) {
      throw ConfigurationError("connectionStrategies: invalid scope '" + child.first + "'");
    }
    strategies[*scope] = readStrategy(*scope, child.second);
  }
  // Checked after all children are read, because a lookup may point to a scope that comes later in
  // the document or to one that keeps its default.
  checkLookups(strategies);
  stage.connectionStrategies = std::move(strategies);
}

Latency parseLatencyStage(const ptree* node) {
  Latency stage;
  stage.pingCount = getOr("pingCount", node, kDefaultLatencyPingCount);
  // The duration defaults to the fixed 15 seconds, not to the engine's setting, since no engine
  // record is passed in.
  stage.testDurationSeconds = getOr("testDurationSeconds", node, kDefaultTestDurationSeconds);
  stage.networkTimeout = getOr("networkTimeout", node, kDefaultNetworkTimeoutSeconds);
  stage.method = parseStatisticType(getOr("method", node, kDefaultLatencyMethod));
  parseTransferFlags(stage, node);
  replaceZeros(stage, kDefaultTestDurationSeconds);
  return stage;
}

PacketLoss parsePacketLossStage(const ptree* node) {
  PacketLoss stage;
  // A count of 0 is kept, as replaceZeros does not look at ping counts. Unlike the latency stage,
  // this one reads no transfer flags.
  stage.pingCount = getOr("pingCount", node, kDefaultPacketLossPingCount);
  stage.packetLossDelayMicroseconds =
      getOr("packetLossDelayMicroseconds", node, kDefaultPacketLossDelayMicros);
  stage.testDurationSeconds = getOr("testDurationSeconds", node, kDefaultTestDurationSeconds);
  stage.networkTimeout = getOr("networkTimeout", node, kDefaultNetworkTimeoutSeconds);
  replaceZeros(stage, kDefaultTestDurationSeconds);
  return stage;
}

Stage parseStageConfig(const ptree* node, StageType type, const Engine& engine) {
  Stage stage(type);
  stage.isSuperSpeedEnabled = engine.isSuperSpeedEnabled;
  stage.threadCount = getConnectionCountOr("threadCount", node, engine.threadCount,
                                           stageTypeName(type) + ".threadCount");
  stage.testDurationSeconds = getOr("testDurationSeconds", node, engine.testDurationSeconds);
  stage.minTestDurationSeconds =
      getOr("minTestDurationSeconds", node, engine.minTestDurationSeconds);
  stage.blockSize = getOr("blockSize", node, kDefaultBlockSize);
  stage.packetSizeBytes = getOr("packetSizeBytes", node, engine.packetSizeBytes);
  stage.sendBufferSizeBytes = getOr("sendBufferSizeBytes", node, engine.tcpUploadBufferBytes);
  stage.recvBufferSizeBytes = getOr("recvBufferSizeBytes", node, engine.tcpDownloadBufferBytes);
  stage.enableKmod = getOr("enableKmod", node, true);
  if (type == StageType::Download) {
    stage.maxBytesPerConnection =
        getOr("maxBytesPerConnection", node, engine.downloadMaxBytesPerConnection);
    parseConnectionStrategies(stage, node);
  } else {
    stage.maxBytesPerConnection =
        getOr("maxBytesPerConnection", node, engine.uploadMaxBytesPerConnection);
    stage.isServerUploadEnabled = getOr("isServerUploadEnabled", node, stage.isServerUploadEnabled);
    stage.measureMethod = getOr("isClientPrimaryMeasureMethod", node, false) ? kMeasureMethodClient
                                                                             : kMeasureMethodServer;
  }
  parseTransferFlags(stage, node);
  replaceZeros(stage, engine.testDurationSeconds);
  // With a byte limit the minimum holds the stage open; past its duration it would run long.
  if (stage.minTestDurationSeconds > stage.testDurationSeconds) {
    warnReplaced(stageTypeName(type) + ".minTestDurationSeconds",
                 std::to_string(stage.minTestDurationSeconds), "above testDurationSeconds",
                 std::to_string(stage.testDurationSeconds));
    stage.minTestDurationSeconds = stage.testDurationSeconds;
  }
  // A download asks for maxBytesPerConnection bytes per command when it is set.
  if (stage.maxBytesPerConnection > kMaxTransferBytes) {
    warnReplaced(stageTypeName(type) + ".maxBytesPerConnection",
                 std::to_string(stage.maxBytesPerConnection), "more than 2^53 bytes", "0");
    stage.maxBytesPerConnection = 0;
  }
  if (stage.packetSizeBytes == 0 || stage.packetSizeBytes > kMaxTransferBytes) {
    // A transfer command for 0 bytes moves nothing and never completes the stage.
    uint64_t replacement =
        stage.maxBytesPerConnection != 0 ? stage.maxBytesPerConnection : engine.packetSizeBytes;
    if (replacement == 0 || replacement > kMaxTransferBytes) replacement = kDefaultPacketSizeBytes;
    warnReplaced(stageTypeName(type) + ".packetSizeBytes", std::to_string(stage.packetSizeBytes),
                 stage.packetSizeBytes == 0 ? "must not be 0" : "more than 2^53 bytes",
                 std::to_string(replacement));
    stage.packetSizeBytes = replacement;
  }
  return stage;
}

}  // namespace Config
}  // namespace Quarn
