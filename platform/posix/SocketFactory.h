// The engine's maker of sockets and name resolvers.
#pragma once

#include "platform/Socket.h"

namespace Quarn {
namespace Posix {

class SocketFactory : public ISocketFactory {
 public:
  // ISocketFactory
  std::shared_ptr<ISocket> createSocket(std::shared_ptr<ResolvedAddresses> addresses, uint16_t port,
                                        uint8_t timeoutSeconds, uint32_t sendBufferSize,
                                        uint32_t receiveBufferSize) override;
  std::shared_ptr<ISocket> createUdpSocket(std::shared_ptr<ResolvedAddresses> addresses,
                                           uint16_t port, uint8_t timeoutSeconds) override;
  std::shared_ptr<ISocket> createSocketFromFd(int fd) override;
  std::shared_ptr<INameResolver> createNameResolver() override;
  InterfaceInfo getInterfaceInfo(const std::string& host, uint16_t port) override;
  ConnectionAttempt openConnection(ResolvedAddresses& addresses, uint16_t port,
                                   uint32_t connectTimeoutMillis,
                                   uint32_t receiveTimeoutMillis) override;
};

}  // namespace Posix

using SocketFactory = Posix::SocketFactory;

}  // namespace Quarn
