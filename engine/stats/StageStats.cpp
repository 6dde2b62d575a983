/*
 * Holds a latency stage's pings under a lock, and for a throughput stage forwards to an aggregate
 * that does its own locking.
 */
#include "engine/stats/StageStats.h"

namespace Quarn::EngineStats {

using boost::property_tree::ptree;

LatencyStats::LatencyStats(const std::shared_ptr<IThreadFactory>& threads)
    : lock_(threads ? threads->createLock() : nullptr) {}

void LatencyStats::addPing(int64_t micros) {
  ScopedLock guard(lock_);
  pings_.push_back(micros);
}

std::deque<int64_t> LatencyStats::getPings() const {
  ScopedLock guard(lock_);
  return pings_;
}

ptree LatencyStats::toJson() const {
  ScopedLock guard(lock_);
  ptree pings;
  for (int64_t ping : pings_) {
    ptree element;
    // Divided as a double so that fractions survive: 12345 µs becomes 12.345 ms.
    element.put_value(static_cast<double>(ping) / 1000.0);
    pings.push_back({"", element});
  }
  ptree tree;
  tree.add_child("pings", pings);
  return tree;
}

// The aggregate has to be owned by a shared pointer, because newConnection uses weak_from_this.
ThroughputStats::ThroughputStats(const std::shared_ptr<IThreadFactory>& threads)
    : aggregate_(std::make_shared<AggregateConnectionStats>(threads)) {}

ptree ThroughputStats::toJson() const {
  ptree tree;
  tree.add_child("connectionStats", aggregate_->toJson());
  return tree;
}

}  // namespace Quarn::EngineStats
