// Opens the connections of one stage and scope: the strategy chooses the server,
// the suite's resolver cache turns it into a reachable address, and the socket
// gets the stage's settings and the suite's source binding.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/config/Stage.h"
#include "engine/config/Suite.h"
#include "engine/connection/ConnectionStrategy.h"
#include "engine/connection/SuiteServer.h"
#include "platform/Error.h"
#include "platform/Socket.h"

namespace Quarn {

struct ConnectionResult {
  bool ok = false;
  std::shared_ptr<ISocket> socket;      // empty on failure
  std::shared_ptr<SuiteServer> server;  // empty on failure
  Error error;                          // none on success

  static ConnectionResult failure(const Error& error) { return {false, nullptr, nullptr, error}; }
};

// Used by the connection threads of one stage at the same time; the strategy and
// the server handles serialise what they share.
class ConnectionResolver {
 public:
  // Only the suite configuration's source binding is read; the stage configuration
  // gives the network time-out, buffer sizes and transfer flags.
  ConnectionResolver(std::shared_ptr<ResolverCache> resolverCache, const Config::Suite& suiteConfig,
                     const Config::Stage& stageConfig,
                     std::shared_ptr<ISocketFactory> socketFactory,
                     std::shared_ptr<ConnectionStrategy> strategy);
  virtual ~ConnectionResolver() = default;

  // A connected TCP socket to the strategy's next server. Blocks for the
  // resolution (shared with every other connection to that server) and the connect.
  virtual ConnectionResult connectTcp();
  // An opened UDP socket to the strategy's next server, with this time-out.
  virtual ConnectionResult connectUdp(uint8_t timeoutSeconds);
  // The address the next connection would use, as text.
  virtual TextResult nextAddressText();

 private:
  struct Target {
    ServerChoice choice;
    std::shared_ptr<SuiteServer> handle;
    Error error;  // none when the handle is resolved
  };
  // Strategy choice and resolution: the first steps of every operation.
  Target resolveNext();
  ConnectionResult connect(bool udp, uint8_t udpTimeoutSeconds);

  const std::shared_ptr<ResolverCache> resolverCache_;
  const SourceBinding sourceBinding_;
  const Config::Stage stageConfig_;
  const std::shared_ptr<ISocketFactory> socketFactory_;
  const std::shared_ptr<ConnectionStrategy> strategy_;
};

}  // namespace Quarn
