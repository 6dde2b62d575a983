// The statistics of one stage: the pings of a latency stage, or the connections
// of a download or upload stage.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "engine/config/Server.h"
#include "engine/stats/ConnectionStats.h"
#include "platform/Json.h"
#include "platform/Threading.h"

namespace Quarn::EngineStats {

class StageStats : public JsonSerializable {
 public:
  ~StageStats() override = default;
  // Whether the servers of the stage's connections changed since the flag was
  // last cleared. The threaded stage reads and clears it when it builds a reading.
  virtual bool serversChanged() const = 0;
  virtual void setServersChanged(bool changed) = 0;
  // The servers the stage's connections used, in ascending id order.
  virtual std::vector<Config::Server> servers() const = 0;
};

class LatencyStats : public StageStats {
 public:
  explicit LatencyStats(const std::shared_ptr<IThreadFactory>& threads);

  // One ping answered over the line protocol, in µs. Called by the latency stage.
  void addPing(int64_t micros);
  std::deque<int64_t> getPings() const;

  // StageStats: a latency stage has no servers to report.
  bool serversChanged() const override { return false; }
  void setServersChanged(bool) override {}
  std::vector<Config::Server> servers() const override { return {}; }

  // JsonSerializable: "pings", each in milliseconds.
  boost::property_tree::ptree toJson() const override;

 private:
  const std::shared_ptr<ILock> lock_;
  std::deque<int64_t> pings_;  // guarded by lock_
};

class ThroughputStats : public StageStats {
 public:
  explicit ThroughputStats(const std::shared_ptr<IThreadFactory>& threads);

  // The record of one more connection; each stage object of the stage calls it once.
  std::shared_ptr<ConnectionStats> newConnection() { return aggregate_->newConnection(); }
  const std::shared_ptr<AggregateConnectionStats>& getAggregate() const { return aggregate_; }

  // StageStats
  bool serversChanged() const override { return aggregate_->serversChanged(); }
  void setServersChanged(bool changed) override { aggregate_->setServersChanged(changed); }
  std::vector<Config::Server> servers() const override { return aggregate_->servers(); }

  // JsonSerializable: "connectionStats" with the aggregate's tree.
  boost::property_tree::ptree toJson() const override;

 private:
  const std::shared_ptr<AggregateConnectionStats> aggregate_;
};

}  // namespace Quarn::EngineStats
