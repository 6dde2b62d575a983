/*
 * Turns a strategy's choice of server into an open socket. resolveNext asks the strategy, fetches
 * the shared handle from the cache and resolves it; connect then creates, sets up and opens the
 * socket, while nextAddressText stops at the address. A failed step ends the operation and comes
 * back as a result with its error.
 */
#include "engine/connection/ConnectionResolver.h"

namespace Quarn {

ConnectionResolver::ConnectionResolver(std::shared_ptr<ResolverCache> resolverCache,
                                       const Config::Suite& suiteConfig,
                                       const Config::Stage& stageConfig,
                                       std::shared_ptr<ISocketFactory> socketFactory,
                                       std::shared_ptr<ConnectionStrategy> strategy)
    : resolverCache_(std::move(resolverCache)),
      sourceBinding_(suiteConfig.getSourceBinding()),
      stageConfig_(stageConfig),
      socketFactory_(std::move(socketFactory)),
      strategy_(std::move(strategy)) {}

// A strategy failure returns with an empty handle, so callers must check the error before they
// touch the handle.
ConnectionResolver::Target ConnectionResolver::resolveNext() {
  Target target;
  target.choice = strategy_->next();
  if (!target.choice.ok) {
    target.error = target.choice.error;
    return target;
  }
  target.handle = resolverCache_->get(target.choice.server);
  // The first use of a server blocks for the look-up; later calls get the stored outcome, a
  // failure included.
  if (target.handle->resolve() != SuiteServer::kResolved) {
    target.error = target.handle->getReport().getError();
  }
  return target;
}

ConnectionResult ConnectionResolver::connect(bool udp, uint8_t udpTimeoutSeconds) {
  Target target = resolveNext();
  if (target.error.isError()) return ConnectionResult::failure(target.error);

  std::shared_ptr<ResolvedAddresses> addresses = target.handle->getAddresses();
  if (!addresses || !addresses->current()) {
    return ConnectionResult::failure(target.handle->getReport().getError());
  }

  const uint16_t port = target.choice.server.port;
  // A buffer size of -1 becomes 4294967295 through the cast, the unsigned form of "the system's
  // size". UDP takes its time-out from the caller, not from the stage.
  std::shared_ptr<ISocket> socket =
      udp ? socketFactory_->createUdpSocket(addresses, port, udpTimeoutSeconds)
          : socketFactory_->createSocket(addresses, port, stageConfig_.networkTimeout,
                                         static_cast<uint32_t>(stageConfig_.sendBufferSizeBytes),
                                         static_cast<uint32_t>(stageConfig_.recvBufferSizeBytes));
  if (!socket) return ConnectionResult::failure(Error(kErrorSocket, "Cannot create socket."));

  // Flags and binding go on before open(), since a source has to be bound before the connection is
  // made.
  socket->setTransferFlags(stageConfig_.transferFlags);
  socket->setSourceBinding(sourceBinding_);
  StatusResult opened = socket->open();
  if (!opened.ok) {
    return ConnectionResult::failure(
        Error(kErrorSocket, udp ? "Cannot open udp socket" : "Cannot open socket", opened.error));
  }
  return {true, socket, target.handle, Error()};
}

ConnectionResult ConnectionResolver::connectTcp() { return connect(false, 0); }

ConnectionResult ConnectionResolver::connectUdp(uint8_t timeoutSeconds) {
  return connect(true, timeoutSeconds);
}

// Takes a turn of the strategy just as a connection does, so with round robin it moves the
// position on.
TextResult ConnectionResolver::nextAddressText() {
  Target target = resolveNext();
  if (target.error.isError()) return TextResult::failure(target.error);
  std::shared_ptr<ResolvedAddresses> addresses = target.handle->getAddresses();
  if (!addresses) return TextResult::failure(target.handle->getReport().getError());
  TextResult text = addresses->currentAddressText();
  if (!text.ok) return TextResult::failure(text.error);
  return text;
}

}  // namespace Quarn
