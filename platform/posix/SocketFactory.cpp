#include "platform/posix/SocketFactory.h"

#include "platform/posix/BlockingConnection.h"
#include "platform/posix/NameResolver.h"
#include "platform/posix/Socket.h"
#include "platform/posix/UDPSocket.h"

namespace Quarn::Posix {

std::shared_ptr<ISocket> SocketFactory::createSocket(std::shared_ptr<ResolvedAddresses> addresses,
                                                     uint16_t port, uint8_t timeoutSeconds,
                                                     uint32_t sendBufferSize,
                                                     uint32_t receiveBufferSize) {
  return std::make_shared<Socket>(std::make_shared<SocketApi>(), std::move(addresses), port,
                                  timeoutSeconds, sendBufferSize, receiveBufferSize);
}

std::shared_ptr<ISocket> SocketFactory::createUdpSocket(
    std::shared_ptr<ResolvedAddresses> addresses, uint16_t port, uint8_t timeoutSeconds) {
  return std::make_shared<UDPSocket>(std::make_shared<SocketApi>(), std::move(addresses), port,
                                     timeoutSeconds);
}

std::shared_ptr<ISocket> SocketFactory::createSocketFromFd(int fd) {
  return std::make_shared<Socket>(std::make_shared<SocketApi>(), fd);
}

std::shared_ptr<INameResolver> SocketFactory::createNameResolver() {
  return std::make_shared<NameResolver>();
}

InterfaceInfo SocketFactory::getInterfaceInfo(const std::string& host, uint16_t port) {
  // Made through the virtual method, so a derived factory's resolver serves this query as well.
  std::shared_ptr<INameResolver> resolver = createNameResolver();
  std::shared_ptr<ResolvedAddresses> addresses = resolver->resolve(host);
  // A host that does not resolve has no route to ask about: no socket, no error.
  if (!addresses || addresses->exhausted()) return InterfaceInfo();
  // Opening a UDP socket connects it, which picks the route; nothing is sent.
  UDPSocket socket(std::make_shared<SocketApi>(), addresses, port, 3);
  // The caller gets the same default-constructed result for a failed open as for an unresolved
  // host. The socket is a local, so its descriptor does not outlive the query.
  if (!socket.open().ok) return InterfaceInfo();
  return socket.getInterfaceInfo();
}

ConnectionAttempt SocketFactory::openConnection(ResolvedAddresses& addresses, uint16_t port,
                                                uint32_t connectTimeoutMillis,
                                                uint32_t receiveTimeoutMillis) {
  return connectBlocking(std::make_shared<SocketApi>(), addresses, port, connectTimeoutMillis,
                         receiveTimeoutMillis);
}

}  // namespace Quarn::Posix
