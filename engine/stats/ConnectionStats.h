// What the connections of one throughput stage moved: per connection its server,
// opening and closing time and byte samples, and per server the totals.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "engine/config/Server.h"
#include "platform/Json.h"
#include "platform/Threading.h"

namespace Quarn::EngineStats {

class AggregateConnectionStats;

// One connection of a throughput stage. Written by its stage thread, read by the
// thread that serialises the statistics. Lock order: a connection's lock, then
// its aggregate's.
class ConnectionStats : public JsonSerializable {
 public:
  static constexpr uint64_t kSampleIntervalMicros = 500000;

  struct Sample {
    uint64_t time;   // µs since the stage's start (the calculator's elapsed time)
    uint64_t bytes;  // bytes since the previous sample
  };

  ConnectionStats(std::weak_ptr<AggregateConnectionStats> parent, uint64_t sampleInterval,
                  std::shared_ptr<ILock> lock);

  void setServer(const Config::Server& server);
  Config::Server getServer() const;
  // Suite-clock µs when the connection opened.
  void setOpenedAt(int64_t micros);
  int64_t getOpenedAt() const;
  // Suite-clock µs when the connection closed; only the first close counts.
  void close(int64_t micros);
  int64_t getClosedAt() const;

  // Bytes reported by one accepted progress step at `time` (µs since the stage's
  // start). They join a new sample when `force` is set, when the connection has no
  // sample yet, or when the last sample is at least the sample interval old;
  // otherwise they stay pending. Dropped once the connection is closed.
  void recordBytes(uint64_t time, uint64_t bytes, bool force);

  std::deque<Sample> getSamples() const;
  uint64_t getPendingBytes() const;

  // JsonSerializable: "serverId", "hostname", "port", "openedAt", "closedAt",
  // "bytes", "samples" ([bytes, time] pairs; pending bytes join the last sample).
  boost::property_tree::ptree toJson() const override;

 private:
  const std::weak_ptr<AggregateConnectionStats> parent_;
  const uint64_t sampleInterval_;
  const std::shared_ptr<ILock> lock_;
  int64_t openedAt_ = 0;         // guarded by lock_
  int64_t closedAt_ = 0;         // guarded by lock_
  Config::Server server_;        // guarded by lock_
  std::deque<Sample> samples_;   // guarded by lock_
  uint64_t pendingBytes_ = 0;    // guarded by lock_
  uint64_t lastSampleTime_ = 0;  // guarded by lock_
};

// Every connection of one throughput stage, and the servers they used.
class AggregateConnectionStats : public JsonSerializable,
                                 public std::enable_shared_from_this<AggregateConnectionStats> {
 public:
  explicit AggregateConnectionStats(std::shared_ptr<IThreadFactory> threads);

  // A new connection record with its own lock. The aggregate must be owned by a
  // shared pointer. Called by each stage object of the stage as it is constructed.
  std::shared_ptr<ConnectionStats> newConnection();
  // Remembers the latest record of the server's id and raises serversChanged.
  void addServer(const Config::Server& server);
  // The remembered servers in ascending id order.
  std::vector<Config::Server> servers() const;
  bool serversChanged() const { return serversChanged_.load(std::memory_order_acquire); }
  void setServersChanged(bool changed) {
    serversChanged_.store(changed, std::memory_order_release);
  }

  // JsonSerializable: "servers" (id, hostname, port, bytes per server) and
  // "connections", counting only closed connections that moved bytes.
  boost::property_tree::ptree toJson() const override;

 private:
  const std::shared_ptr<ILock> lock_;
  std::deque<std::shared_ptr<ConnectionStats>> connections_;  // guarded by lock_
  std::map<int32_t, Config::Server> serversById_;             // guarded by lock_
  const std::shared_ptr<IThreadFactory> threads_;
  std::atomic<bool> serversChanged_{false};
};

}  // namespace Quarn::EngineStats
