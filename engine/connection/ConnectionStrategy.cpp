/*
 * Picks the server for a stage's next connection. Round robin keeps a position that next() reads
 * and advances under the lock, and a reconnect simply takes another turn; the same-server strategy
 * keeps no position and returns the server it is given.
 */
#include "engine/connection/ConnectionStrategy.h"

#include <algorithm>

namespace Quarn {

ConnectionStrategy::ConnectionStrategy(std::vector<Config::Server> servers,
                                       std::shared_ptr<ILock> lock)
    : servers_(std::move(servers)), lock_(std::move(lock)) {}

RoundRobinConnectionStrategy::RoundRobinConnectionStrategy(std::vector<Config::Server> servers,
                                                           std::shared_ptr<ILock> lock,
                                                           uint8_t count, uint8_t start)
    : ConnectionStrategy(std::move(servers), std::move(lock)),
      count_(count),
      start_(start),
      position_(start) {}

ServerChoice RoundRobinConnectionStrategy::next() {
  ScopedLock guard(lock_);
  // Must come first: size() - 1 below would wrap around on an empty list.
  if (servers_.empty()) return ServerChoice::failure(Error(kErrorNoServers, "No servers"));

  const uint8_t current = position_;
  uint8_t advanced;
  // A count of 0 cannot be a divisor, so the position just counts up through the list.
  if (count_ == 0) {
    advanced = static_cast<uint8_t>(current + 1);
  } else {
    // Signed 32-bit arithmetic: the remainder keeps the sign of the dividend.
    const int32_t offset = (static_cast<int32_t>(current) + 1 - static_cast<int32_t>(start_)) %
                           static_cast<int32_t>(count_);
    // With start 1, count 2 and three servers, position 1 leads to 2 and position 2 back to 1, so
    // servers 1 and 2 alternate.
    advanced = static_cast<uint8_t>(static_cast<int32_t>(start_) + offset);
  }
  position_ = servers_.size() < advanced ? start_ : advanced;

  const size_t index = std::min(servers_.size() - 1, static_cast<size_t>(current));
  return ServerChoice::success(servers_[index]);
}

ServerChoice RoundRobinConnectionStrategy::reconnect(const Config::Server&) { return next(); }

ServerChoice SameServerConnectionStrategy::next() {
  return ServerChoice::failure(
      Error(kErrorMisuse, "SameServerConnectionStrategy may only be used to reconnect"));
}

ServerChoice SameServerConnectionStrategy::reconnect(const Config::Server& previous) {
  ScopedLock guard(lock_);
  return ServerChoice::success(previous);
}

}  // namespace Quarn
