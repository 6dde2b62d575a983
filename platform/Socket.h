// Sockets and the factory that makes them. POSIX implementations live in posix/.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Connection.h"
#include "platform/Error.h"
#include "platform/Url.h"

namespace Quarn {

class INameResolver;
class ResolvedAddresses;

// Per-stage bits that change how a socket moves data.
enum TransferFlags : uint8_t {
  kTransferWaitAll = 1,   // reads wait for the whole buffer (MSG_WAITALL)
  kTransferTrunc = 2,     // reads discard the data (MSG_TRUNC)
  kTransferMsgMore = 4,   // writes announce more data (MSG_MORE)
  kTransferNoDelay = 8,   // TCP_NODELAY at open
  kTransferSchedRt = 16,  // real-time scheduling of the kernel accelerator
};

// The local end of a connected socket.
struct InterfaceInfo {
  std::string address;        // numeric local address
  std::string interfaceName;  // e.g. "eth0"
  std::string macAddress;     // "%02X:%02X:%02X:%02X:%02X:%02X"

  // The MAC address is not compared.
  bool operator==(const InterfaceInfo& other) const {
    return address == other.address && interfaceName == other.interfaceName;
  }
  bool operator!=(const InterfaceInfo& other) const { return !(*this == other); }
};

// What a TCP connection's kernel knows of the data it carried since the
// connection opened; -1 for what the socket cannot tell. The kernel sees data
// arrive before the program can read it: a segment that follows a lost one
// waits until the gap is filled, and on a lossy path with large windows that
// can be megabytes for a second or more.
struct TcpCounters {
  int64_t acknowledged = -1;  // bytes sent and acknowledged by the peer in order
  // Bytes sent and acknowledged by the peer beyond a gap (selective
  // acknowledgements), reckoned in full segments.
  int64_t selectivelyAcknowledged = -1;
  int64_t receivedInOrder = -1;     // bytes received up to the first gap
  int64_t segmentsReceived = -1;    // data segments that arrived, in order or not
  int64_t outOfOrderSegments = -1;  // of those, the ones that arrived beyond a gap
  int64_t segmentSize = -1;         // the peer's segment size, bytes
  int64_t receiveBuffer = -1;       // the most the receive side may hold now, bytes
  int64_t notSent = -1;             // bytes written and still waiting to be sent
  int64_t peerWindow = -1;          // the receive window the peer advertised last, bytes
};

// True when the interface name contains "tun", "ppp", "tap" or "ipsec".
bool isVpnInterface(const InterfaceInfo& info);

// What a read or write does when the socket's time-out passes before it moved
// anything (EAGAIN): fail, or succeed with 0 bytes.
enum class OnEagain : bool { Fail = false, Succeed = true };
// Whether a read or write applies the stage's transfer flags (TransferFlags).
enum class TransferFlagsUse : bool { Off = false, On = true };

// A TCP or UDP socket. One thread transfers; any other thread may call close(),
// isOpen(), isConnected() and fd() at the same time. A close from another thread
// wakes a blocked read or write at once.
class ISocket {
 public:
  virtual ~ISocket() = default;

  // The current destination address in numeric form; empty when there is none.
  virtual std::string destinationAddress() = 0;
  virtual uint16_t port() = 0;
  // A descriptor is held.
  virtual bool isOpen() = 0;
  // Open, connected and not closed.
  virtual bool isConnected() = 0;
  // Creates the descriptor, binds it to the source binding and connects (TCP) or
  // sets the peer (UDP), bounded by the socket's time-out. Fails when already open.
  virtual StatusResult open() = 0;

  // Reads at most `length` bytes. 0 bytes with ok means the peer closed (TCP) or, with
  // OnEagain::Succeed, that the time-out passed. TransferFlagsUse::On applies waitall
  // and trunc.
  virtual IoResult read(void* buffer, size_t length, OnEagain tolerateEagain,
                        TransferFlagsUse useTransferFlags) = 0;
  // Reads into the whole current size of the vector.
  virtual IoResult read(std::vector<uint8_t>& buffer, OnEagain tolerateEagain,
                        TransferFlagsUse useTransferFlags);
  // Writes at most `length` bytes; returns the count the system took.
  // TransferFlagsUse::On applies msgmore.
  virtual IoResult write(const void* data, size_t length, OnEagain tolerateEagain,
                         TransferFlagsUse useTransferFlags) = 0;
  virtual IoResult write(const std::string& text, OnEagain tolerateEagain);
  virtual IoResult write(const std::vector<uint8_t>& data, OnEagain tolerateEagain);

  // Local address, interface name and MAC address; an empty record when unknown.
  virtual InterfaceInfo getInterfaceInfo() { return InterfaceInfo(); }
  // Bytes written that the peer has not acknowledged yet (still in the send queue);
  // -1 when the socket cannot tell. Any thread.
  virtual int64_t unacknowledgedBytes() { return -1; }
  // Bytes that arrived and wait to be read (the receive queue), so that a read
  // of at most that many returns at once; -1 when the socket cannot tell. Any thread.
  virtual int64_t unreadBytes() { return -1; }
  // The kernel's counts of the connection's data; all -1 when the socket cannot
  // tell. Any thread.
  virtual TcpCounters tcpCounters() { return TcpCounters(); }
  // Applies at the next open. Called before open, on the opening thread.
  virtual void setSourceBinding(const SourceBinding& binding) { binding_ = binding; }
  // TransferFlags bits. Called before open, on the opening thread.
  virtual void setTransferFlags(uint8_t flags) { transferFlags_ = flags; }
  // Resets the connection (no lingering) and releases the descriptor once no call
  // uses it. Safe from any thread; repeated closes are harmless.
  virtual void close() = 0;
  // The descriptor, -1 when none is held.
  virtual int fd() = 0;

 protected:
  SourceBinding binding_;
  uint8_t transferFlags_ = 0;
};

// Makes sockets and name resolvers; stateless, usable from any thread.
class ISocketFactory {
 public:
  // A TCP socket to the current entry of `addresses`, not yet opened. A time-out
  // of 0 means 3 seconds; a buffer size of 4294967295 keeps the system's size.
  virtual std::shared_ptr<ISocket> createSocket(std::shared_ptr<ResolvedAddresses> addresses,
                                                uint16_t port, uint8_t timeoutSeconds,
                                                uint32_t sendBufferSize,
                                                uint32_t receiveBufferSize) = 0;
  // A UDP socket to the current entry of `addresses`, not yet opened.
  virtual std::shared_ptr<ISocket> createUdpSocket(std::shared_ptr<ResolvedAddresses> addresses,
                                                   uint16_t port, uint8_t timeoutSeconds) = 0;
  // Adopts a connected descriptor (it is put into blocking mode).
  virtual std::shared_ptr<ISocket> createSocketFromFd(int fd) = 0;
  virtual std::shared_ptr<INameResolver> createNameResolver() = 0;
  // The local end of the route to host:port; an empty record when the host does not
  // resolve. Resolves the host and opens a UDP socket; sends nothing.
  virtual InterfaceInfo getInterfaceInfo(const std::string& host, uint16_t port) = 0;
  // Connects a blocking TCP connection to the current entry of `addresses` on
  // `port`, waiting at most `connectTimeoutMillis` for the connect; each receive
  // of the connection then waits at most `receiveTimeoutMillis`. Blocks the
  // calling thread.
  virtual ConnectionAttempt openConnection(ResolvedAddresses& addresses, uint16_t port,
                                           uint32_t connectTimeoutMillis,
                                           uint32_t receiveTimeoutMillis) = 0;
  virtual ~ISocketFactory() = default;
};

}  // namespace Quarn
