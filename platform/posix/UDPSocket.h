// UDP sockets over the socket-call wrappers.
#pragma once

#include <sys/socket.h>

#include "platform/posix/Socket.h"

namespace Quarn::Posix {

// A UDP socket connected to its peer at open, so the kernel drops datagrams from
// any other sender. Reads and writes wait at most the socket's time-out.
class UDPSocket : public Socket {
 public:
  UDPSocket(std::shared_ptr<SocketApi> api, std::shared_ptr<ResolvedAddresses> addresses,
            uint16_t port, uint8_t timeoutSeconds);
  ~UDPSocket() override;

  // ISocket
  StatusResult open() override;
  IoResult read(void* buffer, size_t length, OnEagain tolerateEagain,
                TransferFlagsUse useTransferFlags) override;
  IoResult write(const void* data, size_t length, OnEagain tolerateEagain,
                 TransferFlagsUse useTransferFlags) override;
  using ISocket::read;
  using ISocket::write;

 private:
  sockaddr_storage peerAddress_{};  // written by open, read by the transfer thread
  uint32_t peerAddressLength_ = sizeof(sockaddr_storage);
};

}  // namespace Quarn::Posix
