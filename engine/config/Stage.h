// The configuration of one test stage, its connection strategies and the readers of
// the stage objects of the configuration document ("suite.testStage.*").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <optional>

#include "engine/config/ConfigReader.h"
#include "engine/config/Defaults.h"
#include "engine/config/Engine.h"
#include "engine/config/StatisticType.h"
#include "platform/Socket.h"

namespace Quarn {

enum class StageType : uint32_t {
  None = 0,
  Primer = 1,
  Latency = 2,
  Download = 3,
  Upload = 4,
  Traceroute = 5,
  Metadata = 6,  // the server's upload report beside an upload stage
  PacketLoss = 7,
  CpuMetrics = 8,
  LoadedLatency = 9,
};

// "none", "primer", "latency", "download", "upload", "traceroute", "metadata",
// "packetloss", "cpumetrics", "loadedlatency"; "unknown" for other values.
std::string stageTypeName(StageType type);

// Which connections of a stage a strategy serves.
enum class ConnectionScope : uint32_t {
  Initial = 0,    // opened at the stage's start
  Scaled = 1,     // added by connection scaling
  Reconnect = 2,  // opened again after a failure
};

// "scaled", "reconnect", and "initial" for every other value.
std::string connectionScopeName(ConnectionScope scope);
// Exactly "initial", "scaled" or "reconnect" (case-sensitive); none otherwise.
std::optional<ConnectionScope> parseConnectionScope(const std::string& text);

namespace Config {

// A configuration that cannot be run, such as a malformed connection strategy.
// Reading the engine part of a document ends the run with it ("ConfigurationError").
class ConfigurationError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Connection-strategy settings; immutable once read, shared between stage copies.
class ConnectionStrategy {
 public:
  enum Type : uint32_t {
    kLookup = 0,
    kSingleServer = 1,
    kRoundRobin = 2,
    kSameServer = 3,
  };
  explicit ConnectionStrategy(uint32_t type) : type(type) {}
  virtual ~ConnectionStrategy() = default;

  const uint32_t type;
};

// Use the strategy of another scope.
class LookupConnectionStrategy : public ConnectionStrategy {
 public:
  explicit LookupConnectionStrategy(ConnectionScope scope)
      : ConnectionStrategy(kLookup), scope(scope) {}
  const ConnectionScope scope;
};

// Every connection to the first server.
class SingleServerConnectionStrategy : public ConnectionStrategy {
 public:
  SingleServerConnectionStrategy() : ConnectionStrategy(kSingleServer) {}
};

class RoundRobinConnectionStrategy : public ConnectionStrategy {
 public:
  RoundRobinConnectionStrategy(uint8_t numServers, uint8_t skip)
      : ConnectionStrategy(kRoundRobin), numServers(numServers), skip(skip) {}
  const uint8_t numServers;
  const uint8_t skip;
};

// Reconnect to the server of the failed connection; valid only for the reconnect scope.
class SameServerConnectionStrategy : public ConnectionStrategy {
 public:
  SameServerConnectionStrategy() : ConnectionStrategy(kSameServer) {}
};

using ConnectionStrategyMap = std::map<ConnectionScope, std::shared_ptr<const ConnectionStrategy>>;

// All three scopes pointing to one shared single-server strategy.
ConnectionStrategyMap defaultConnectionStrategies();

// Transfer flags of a download stage unless configured: trunc and schedrt (18).
constexpr uint8_t kDefaultDownloadTransferFlags = kTransferTrunc | kTransferSchedRt;

// The configuration of one stage. A plain value; copies share the strategy objects.
class Stage {
 public:
  // Threads 0 become 1, a network time-out of 0 becomes 3 s, a packet size of 0
  // becomes maxBytesPerConnection.
  Stage(StageType type, uint8_t networkTimeout, uint16_t testDurationSeconds,
        uint64_t maxBytesPerConnection, uint64_t packetSizeBytes, uint8_t threadCount,
        uint64_t pingCount, uint64_t packetLossDelayMicroseconds, int32_t sendBufferSizeBytes,
        int32_t recvBufferSizeBytes, ConnectionStrategyMap connectionStrategies);
  // The readers' starting point: time-out 3 s, 15 s, no byte limits, one thread,
  // no pings, 50000 µs delay, system buffer sizes, default strategies.
  explicit Stage(StageType type);
  virtual ~Stage() = default;
  Stage(const Stage&) = default;
  Stage& operator=(const Stage&) = default;

  StageType type;
  uint16_t testDurationSeconds;
  uint16_t minTestDurationSeconds = kDefaultMinTestDurationSeconds;
  uint64_t maxBytesPerConnection;  // 0: no limit
  uint64_t packetSizeBytes;        // bytes asked for or sent by one transfer command
  uint8_t threadCount;             // connections opened at the start
  uint8_t networkTimeout;          // seconds
  uint64_t pingCount;
  StatisticType method = StatisticType::Mean;
  bool isSuperSpeedEnabled = kDefaultSuperSpeedEnabled;
  uint8_t windowCount = kDefaultWindowCount;  // 0: the calculator's own
  uint64_t packetLossDelayMicroseconds;
  int32_t sendBufferSizeBytes;  // -1: the system's size
  int32_t recvBufferSizeBytes;  // -1: the system's size
  uint64_t blockSize = kDefaultBlockSize;
  uint8_t transferFlags;       // TransferFlags bits
  bool isServerUploadEnabled;  // an upload stage runs the server's upload report beside it
  uint32_t measureMethod = kMeasureMethodClient;  // 1 client, 0 server
  bool enableKmod = true;
  ConnectionStrategyMap connectionStrategies;
};

class Latency : public Stage {
 public:
  Latency() : Stage(StageType::Latency) {}
  ~Latency() override = default;
};

class PacketLoss : public Stage {
 public:
  // The suite record's default is (500, 50000, 15).
  PacketLoss(uint64_t pingCount = kDefaultPacketLossPingCount,
             uint64_t packetLossDelayMicroseconds = kDefaultPacketLossDelayMicros,
             uint16_t testDurationSeconds = kDefaultTestDurationSeconds);
  ~PacketLoss() override = default;
};

// Readers of the stage objects; a null node gives every key its default. Strategy
// errors are thrown as ConfigurationError with their message.
Latency parseLatencyStage(const ptree* node);
PacketLoss parsePacketLossStage(const ptree* node);
// The download (3) or upload (4) stage, with its defaults from the engine record.
Stage parseStageConfig(const ptree* node, StageType type, const Engine& engine);
// Sets or clears each bit named in the stage node's "transferFlags" object; bits it
// does not name, and all bits when it is absent, keep their state.
void parseTransferFlags(Stage& stage, const ptree* node);
// Replaces the strategy of each scope named in the stage node's "connectionStrategies"
// object. Throws ConfigurationError for an unknown scope, type or lookup, a same-server
// strategy outside the reconnect scope, and lookups that lead back to where they started.
void parseConnectionStrategies(Stage& stage, const ptree* node);

}  // namespace Config
}  // namespace Quarn
