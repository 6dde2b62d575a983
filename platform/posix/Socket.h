// TCP sockets over the socket-call wrappers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/NameResolver.h"
#include "platform/Socket.h"
#include "platform/posix/SocketApi.h"

namespace Quarn::Posix {

// A TCP socket. Open, read and write run on one thread; close, isOpen, isConnected
// and fd may run on any other at the same time.
//
// The descriptor is shared by every call in progress: a close from another thread
// shuts the connection down, which wakes a blocked call, and the descriptor
// number is released only when the last call holding it returns. Until then no
// other socket of the process can be given the same number. Reads and writes,
// the transfer path, hold it without a lock: they only count themselves in.
class Socket : public ISocket {
 public:
  // A socket to the current entry of `addresses`; not opened. timeoutSeconds 0 means 3;
  // a buffer size of 4294967295 (negative as a signed number) keeps the system's size.
  Socket(std::shared_ptr<SocketApi> api, std::shared_ptr<ResolvedAddresses> addresses,
         uint16_t port, uint8_t timeoutSeconds, uint32_t sendBufferSize,
         uint32_t receiveBufferSize);
  // Adopts a connected descriptor and puts it into blocking mode.
  Socket(std::shared_ptr<SocketApi> api, int fd);
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // ISocket
  std::string destinationAddress() override;
  uint16_t port() override { return m_port; }
  bool isOpen() override { return m_fd.load() >= 0; }
  bool isConnected() override;
  StatusResult open() override;
  IoResult read(void* buffer, size_t length, bool tolerateEagain, bool useTransferFlags) override;
  IoResult write(const void* data, size_t length, bool tolerateEagain,
                 bool useTransferFlags) override;
  using ISocket::read;
  using ISocket::write;
  InterfaceInfo getInterfaceInfo() override;
  int64_t unacknowledgedBytes() override;
  int64_t unreadBytes() override;
  TcpCounters tcpCounters() override;
  void close() override;
  int fd() override { return m_fd.load(); }

  // Sets SO_SNDBUF or SO_RCVBUF on `fd` when `size` is not negative; 0 without a call otherwise.
  virtual int setBufferSize(int fd, int option, int size);

 protected:
  // A descriptor and the calls that hold it. The last holder resets the
  // connection (SO_LINGER with a zero time-out) and closes it.
  class Descriptor {
   public:
    Descriptor(std::shared_ptr<SocketApi> api, int fd) : m_api(std::move(api)), m_fd(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return m_fd; }

   private:
    std::shared_ptr<SocketApi> m_api;
    int m_fd;
  };
  using DescriptorPtr = std::shared_ptr<Descriptor>;

  // Creates the descriptor with socket() unless one is held; error 17 when one is.
  StatusResult createDescriptor(int type, int protocol, DescriptorPtr& out);
  // The descriptor for one call, or null once the socket is closed.
  DescriptorPtr holdDescriptor();
  // Releases the held descriptor after a failed open, unless a close took it already.
  void dropDescriptor(const DescriptorPtr& descriptor);
  // True while `descriptor` is still the socket's own (no close took it).
  bool ownsDescriptor(const DescriptorPtr& descriptor);

  StatusResult bindToInterface(int fd);
  StatusResult connectWithTimeout(int fd);
  bool setBlocking(int fd, bool blocking);
  StatusResult setTimeouts(int fd);
  int timeoutSeconds() const { return m_timeoutSeconds == 0 ? 3 : m_timeoutSeconds; }

  std::shared_ptr<SocketApi> m_socketApi;
  std::shared_ptr<ResolvedAddresses> m_addresses;  // may be empty
  uint16_t m_port = 0;
  std::atomic<int> m_fd{-1};  // mirrors m_descriptor for lock-free queries
  uint8_t m_timeoutSeconds = 0;
  uint32_t m_sendBufferSize = 4294967295u;
  uint32_t m_receiveBufferSize = 4294967295u;
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_closed{false};
  std::atomic<bool> m_noTruncate{false};  // never ask for MSG_TRUNC (kernels that lack it)

 private:
  // Counts one read or write in while it uses the descriptor's number.
  class Call;
  // recv, made again while a signal interrupts it before any byte arrived.
  ssize_t receive(int fd, void* buffer, size_t length, int flags);
  // Set in m_calls once a close took the descriptor while calls were counted in.
  static constexpr uint32_t kRetiring = 1u << 31;
  // The last counted call after a close releases the descriptor the close kept.
  void releaseRetired();

  std::mutex m_descriptorMutex;
  DescriptorPtr m_descriptor;  // guarded by m_descriptorMutex
  // What a close took while calls were counted in; guarded by m_descriptorMutex.
  DescriptorPtr m_retired;
  // Reads and writes in progress (low bits) and kRetiring.
  std::atomic<uint32_t> m_calls{0};
};

}  // namespace Quarn::Posix
