/*
 * Sends and receives datagrams over a descriptor that open() connects to one resolved peer. open()
 * has to succeed first: it creates the descriptor, binds it, records the peer address, connects
 * and sets the time-outs. read() and write() then hold that descriptor, retry while a signal
 * interrupts the call, and address the recorded peer. When a call brings no data or fails, they
 * check that the socket still owns the descriptor, so that a close from another thread is reported
 * as "not open" and not as a stray errno.
 */
#include "platform/posix/UDPSocket.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>

#include "platform/Logger.h"

namespace Quarn::Posix {

namespace {

const char kCannotRead[] = "Cannot read from uninitialized socket.";
const char kCannotWrite[] = "Cannot write to uninitialized socket.";
const char kEagain[] = "Received EAGAIN, not counting as error.";

}  // namespace

UDPSocket::UDPSocket(std::shared_ptr<SocketApi> api, std::shared_ptr<ResolvedAddresses> addresses,
                     uint16_t port, uint8_t timeoutSeconds)
    : Socket(std::move(api), std::move(addresses), port, timeoutSeconds, 4294967295u, 4294967295u) {
}

// The qualified call runs without virtual dispatch, while this class's own fields still exist.
UDPSocket::~UDPSocket() { Socket::close(); }

StatusResult UDPSocket::open() {
  DescriptorPtr descriptor;
  StatusResult created = createDescriptor(SOCK_DGRAM, IPPROTO_UDP, descriptor);
  if (!created.ok) {
    // Only these two codes are logged here; any other reaches the caller through the result alone.
    if (created.error.code() == kErrorSystem || created.error.code() == kErrorUnknown) {
      writeLog(LogWarning, __LINE__, "Error opening UDP socket -- %s",
               created.error.message().c_str());
    }
    return created;
  }
  const int fd = descriptor->fd();
  // Once the descriptor exists, every unsuccessful exit goes through here, so a half-opened socket
  // is not left behind.
  auto fail = [&](Error error) {
    dropDescriptor(descriptor);
    return StatusResult::failure(std::move(error));
  };

  StatusResult bound = bindToInterface(fd);
  if (!bound.ok) {
    bound.error.logWarning("Bind failed");
    return fail(bound.error);
  }
  // Kept for the later sendto and recvfrom calls; without a current entry the length is 0.
  peerAddress_ = addresses_->currentSockaddr(port_);
  const addrinfo* entry = addresses_->current();
  peerAddressLength_ = entry ? static_cast<uint32_t>(entry->ai_addrlen) : 0;
  // Connected, so that the kernel drops datagrams from any other sender.
  StatusResult connected = connectWithTimeout(fd);
  if (!connected.ok) return fail(connected.error);
  StatusResult timeouts = setTimeouts(fd);
  if (!timeouts.ok) return fail(timeouts.error);
  // The socket may have been closed while the steps above ran; success would then describe a
  // descriptor it no longer owns.
  if (!ownsDescriptor(descriptor)) return fail(Error(kErrorNotOpen, "Socket not open"));
  return StatusResult::success(0);
}

IoResult UDPSocket::read(void* buffer, size_t length, OnEagain tolerateEagain, TransferFlagsUse) {
  DescriptorPtr descriptor = holdDescriptor();
  if (!descriptor) {
    writeLog(LogWarning, __LINE__, "%s", kCannotRead);
    return IoResult::failure(Error(kErrorNotOpen, kCannotRead));
  }
  sockaddr_storage sender = peerAddress_;
  socklen_t senderLength = peerAddressLength_;
  ssize_t received = 0;
  do {
    // recvfrom can overwrite the length, so each attempt sets it again.
    senderLength = peerAddressLength_;
    received = socketApi_->recvfrom(descriptor->fd(), buffer, length, 0,
                                    reinterpret_cast<sockaddr*>(&sender), &senderLength);
  } while (received < 0 && errno == EINTR && ownsDescriptor(descriptor));
  // Saved before later calls can change errno.
  const int callErrno = errno;
  // Received data counts even if the socket was closed meanwhile.
  if (received > 0) return IoResult::success(received);
  // Woken by a close from another thread; an empty datagram on the socket's own descriptor
  // is a genuine read.
  if (!ownsDescriptor(descriptor))
    return IoResult::failure(Error(kErrorNotOpen, "Socket not open"));
  if (received == 0) return IoResult::success(0);
  Error error = Error::fromErrno(callErrno);
  // The caller sees 0 here, the same result as for an empty datagram.
  if (tolerateEagain == OnEagain::Succeed && error.subCode() == EAGAIN) {
    writeLog(LogWarning, __LINE__, "%s", kEagain);
    return IoResult::success(0);
  }
  writeLog(LogWarning, __LINE__, "recvfrom failed: %s", error.message().c_str());
  return IoResult::failure(error);
}

IoResult UDPSocket::write(const void* data, size_t length, OnEagain tolerateEagain,
                          TransferFlagsUse) {
  DescriptorPtr descriptor = holdDescriptor();
  if (!descriptor) {
    writeLog(LogWarning, __LINE__, "%s", kCannotWrite);
    return IoResult::failure(Error(kErrorNotOpen, kCannotWrite));
  }
  ssize_t sent = 0;
  do {
    sent = socketApi_->sendto(descriptor->fd(), data, length, 0,
                              reinterpret_cast<const sockaddr*>(&peerAddress_), peerAddressLength_);
  } while (sent < 0 && errno == EINTR && ownsDescriptor(descriptor));
  const int callErrno = errno;
  // Zero is a success too: an empty datagram was sent.
  if (sent >= 0) return IoResult::success(sent);
  if (!ownsDescriptor(descriptor))
    return IoResult::failure(Error(kErrorNotOpen, "Socket not open"));
  Error error = Error::fromErrno(callErrno);
  if (tolerateEagain == OnEagain::Succeed && error.subCode() == EAGAIN) {
    writeLog(LogWarning, __LINE__, "%s", kEagain);
    return IoResult::success(0);
  }
  writeLog(LogWarning, __LINE__, "sendto failed: %s", error.message().c_str());
  return IoResult::failure(error);
}

}  // namespace Quarn::Posix
