/*
 * Collects the bytes of each connection into time samples and turns them into property trees for
 * JSON. Bytes stay pending until a sample is due; a new sample also registers the connection's
 * server with the aggregate, under the connection's lock. The aggregate's report therefore copies
 * its list and releases its own lock before it asks the connections, then sums their bytes by
 * server id.
 */
#include "engine/stats/ConnectionStats.h"

namespace Quarn::EngineStats {

using boost::property_tree::ptree;

namespace {

ptree arrayElement(uint64_t value) {
  ptree element;
  element.put_value(value);
  return element;
}

}  // namespace

ConnectionStats::ConnectionStats(std::weak_ptr<AggregateConnectionStats> parent,
                                 uint64_t sampleInterval, std::shared_ptr<ILock> lock)
    : parent_(std::move(parent)), sampleInterval_(sampleInterval), lock_(std::move(lock)) {}

void ConnectionStats::setServer(const Config::Server& server) {
  ScopedLock guard(lock_);
  server_ = server;
}

Config::Server ConnectionStats::getServer() const {
  ScopedLock guard(lock_);
  return server_;
}

void ConnectionStats::setOpenedAt(int64_t micros) {
  ScopedLock guard(lock_);
  openedAt_ = micros;
}

int64_t ConnectionStats::getOpenedAt() const {
  ScopedLock guard(lock_);
  return openedAt_;
}

void ConnectionStats::close(int64_t micros) {
  ScopedLock guard(lock_);
  // A later close must not move the time; once it is set, recordBytes drops what still arrives.
  if (closedAt_ <= 0) closedAt_ = micros;
}

int64_t ConnectionStats::getClosedAt() const {
  ScopedLock guard(lock_);
  return closedAt_;
}

// With an interval of 500000 µs, bytes at 100000 open the first sample, bytes at 400000 stay
// pending (300000 passed), and bytes at 600000 make a sample that holds both amounts. The
// difference is compared as signed, so a time before the last sample is negative and not due
// instead of wrapping to a huge value.
void ConnectionStats::recordBytes(uint64_t time, uint64_t bytes, bool force) {
  ScopedLock guard(lock_);
  if (closedAt_ > 0) return;
  pendingBytes_ += bytes;
  // The first bytes always open a sample: a connection torn down before one
  // sample interval passed still shows what it moved.
  const bool due =
      force || samples_.empty() ||
      static_cast<int64_t>(time - lastSampleTime_) >= static_cast<int64_t>(sampleInterval_);
  if (!due) return;
  samples_.push_back({time, pendingBytes_});
  pendingBytes_ = 0;
  lastSampleTime_ = time;
  // Still under this connection's lock: the order is connection, then aggregate.
  if (auto parent = parent_.lock()) parent->addServer(server_);
}

std::deque<ConnectionStats::Sample> ConnectionStats::getSamples() const {
  ScopedLock guard(lock_);
  return samples_;
}

uint64_t ConnectionStats::getPendingBytes() const {
  ScopedLock guard(lock_);
  return pendingBytes_;
}

ptree ConnectionStats::toJson() const {
  ScopedLock guard(lock_);
  ptree samples;
  uint64_t total = 0;
  for (size_t i = 0; i < samples_.size(); ++i) {
    uint64_t bytes = samples_[i].bytes;
    // Only the output is changed: samples of 1000 and 500 with 200 pending are written as 1000 and
    // 700, total 1700. No pending bytes are missed when the list is empty, as the first bytes open
    // a sample.
    if (i + 1 == samples_.size()) bytes += pendingBytes_;
    total += bytes;
    ptree pair;
    pair.push_back({"", arrayElement(bytes)});
    pair.push_back({"", arrayElement(samples_[i].time)});
    samples.push_back({"", pair});
  }
  ptree tree;
  tree.put("serverId", server_.id);
  tree.put("hostname", server_.host);
  tree.put("port", server_.port);
  tree.put("openedAt", openedAt_);
  tree.put("closedAt", closedAt_);
  tree.put("bytes", total);
  tree.add_child("samples", samples);
  return tree;
}

// lock_ is declared before threads_, so it is built from the parameter before that is moved from;
// swapping the members would read an emptied pointer.
AggregateConnectionStats::AggregateConnectionStats(std::shared_ptr<IThreadFactory> threads)
    : lock_(threads ? threads->createLock() : nullptr), threads_(std::move(threads)) {}

std::shared_ptr<ConnectionStats> AggregateConnectionStats::newConnection() {
  ScopedLock guard(lock_);
  // The parent link is weak because the aggregate owns its connections; a strong one would keep
  // both alive for good.
  auto connection =
      std::make_shared<ConnectionStats>(weak_from_this(), ConnectionStats::kSampleIntervalMicros,
                                        threads_ ? threads_->createLock() : nullptr);
  connections_.push_back(connection);
  return connection;
}

void AggregateConnectionStats::addServer(const Config::Server& server) {
  {
    ScopedLock guard(lock_);
    serversById_[server.id] = server;
  }
  // Raised after the map is written, so a reader that sees the flag also finds the server.
  setServersChanged(true);
}

std::vector<Config::Server> AggregateConnectionStats::servers() const {
  ScopedLock guard(lock_);
  std::vector<Config::Server> list;
  for (const auto& entry : serversById_) list.push_back(entry.second);
  return list;
}

ptree AggregateConnectionStats::toJson() const {
  // Walk a copy without the aggregate's lock: each connection takes its own lock
  // and may call back into addServer under it.
  std::deque<std::shared_ptr<ConnectionStats>> connections;
  {
    ScopedLock guard(lock_);
    connections = connections_;
  }

  struct Total {
    Config::Server server;
    uint64_t bytes = 0;
  };
  std::map<int32_t, Total> totals;
  ptree connectionArray;
  for (const auto& connection : connections) {
    // Checked first: a closed connection takes no more bytes, so its figure cannot change between
    // the separately locked calls below.
    if (connection->getClosedAt() == 0) continue;
    ptree tree = connection->toJson();
    const uint64_t bytes = tree.get<uint64_t>("bytes", 0);
    if (bytes < 1) continue;
    connectionArray.push_back({"", tree});
    const Config::Server server = connection->getServer();
    Total& total = totals[server.id];
    total.server = server;
    total.bytes += bytes;
  }

  ptree serverArray;
  for (const auto& entry : totals) {
    ptree server;
    server.put("id", entry.first);
    server.put("hostname", entry.second.server.host);
    server.put("port", entry.second.server.port);
    server.put("bytes", entry.second.bytes);
    serverArray.push_back({"", server});
  }

  ptree tree;
  tree.add_child("servers", serverArray);
  tree.add_child("connections", connectionArray);
  return tree;
}

}  // namespace Quarn::EngineStats
