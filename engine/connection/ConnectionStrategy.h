// Which configured server a stage's next connection goes to.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/config/Server.h"
#include "platform/Error.h"
#include "platform/Threading.h"

namespace Quarn {

struct ServerChoice {
  bool ok = false;
  Config::Server server;  // a default record when not ok
  Error error;

  static ServerChoice success(const Config::Server& server) { return {true, server, Error()}; }
  static ServerChoice failure(const Error& error) { return {false, Config::Server(), error}; }
};

// Every choice is serialised by the strategy's own lock; connection threads of a
// stage call it at the same time.
class ConnectionStrategy {
 public:
  ConnectionStrategy(std::vector<Config::Server> servers, std::shared_ptr<ILock> lock);
  virtual ~ConnectionStrategy() = default;

  // The server for a new connection.
  virtual ServerChoice next() = 0;
  // The server for a connection that replaces one to `previous`.
  virtual ServerChoice reconnect(const Config::Server& previous) = 0;

 protected:
  const std::vector<Config::Server> servers_;
  const std::shared_ptr<ILock> lock_;
};

// Walks the first `count` servers from `start`. The position advances on every
// choice and wraps to `start` only once it passes the number of servers, so the
// last server is chosen twice per round when count exceeds the list: three
// servers with count 10 give 0, 1, 2, 2, 0, 1, 2, 2, ...
class RoundRobinConnectionStrategy : public ConnectionStrategy {
 public:
  RoundRobinConnectionStrategy(std::vector<Config::Server> servers, std::shared_ptr<ILock> lock,
                               uint8_t count, uint8_t start);

  // ConnectionStrategy
  ServerChoice next() override;
  // The same as next(); `previous` is ignored.
  ServerChoice reconnect(const Config::Server& previous) override;

 private:
  const uint8_t count_;
  const uint8_t start_;
  uint8_t position_;  // guarded by lock_
};

// Replacement connections go where the failed one went; there is no first choice.
class SameServerConnectionStrategy : public ConnectionStrategy {
 public:
  using ConnectionStrategy::ConnectionStrategy;

  // ConnectionStrategy
  // Always error 16: this strategy only reconnects.
  ServerChoice next() override;
  ServerChoice reconnect(const Config::Server& previous) override;
};

}  // namespace Quarn
