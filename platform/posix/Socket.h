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
  uint16_t port() override { return port_; }
  bool isOpen() override { return fd_.load() >= 0; }
  bool isConnected() override;
  StatusResult open() override;
  IoResult read(void* buffer, size_t length, OnEagain tolerateEagain,
                TransferFlagsUse useTransferFlags) override;
  IoResult write(const void* data, size_t length, OnEagain tolerateEagain,
                 TransferFlagsUse useTransferFlags) override;
  using ISocket::read;
  using ISocket::write;
  InterfaceInfo getInterfaceInfo() override;
  int64_t unacknowledgedBytes() override;
  int64_t unreadBytes() override;
  TcpCounters tcpCounters() override;
  void close() override;
  int fd() override { return fd_.load(); }

  // Sets SO_SNDBUF or SO_RCVBUF on `fd` when `size` is not negative; 0 without a call otherwise.
  virtual int setBufferSize(int fd, int option, int size);

 protected:
  // A descriptor and the calls that hold it. The last holder resets the
  // connection (SO_LINGER with a zero time-out) and closes it.
  class Descriptor {
   public:
    Descriptor(std::shared_ptr<SocketApi> api, int fd) : api_(std::move(api)), fd_(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return fd_; }

   private:
    std::shared_ptr<SocketApi> api_;
    int fd_;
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
  int timeoutSeconds() const { return timeoutSeconds_ == 0 ? 3 : timeoutSeconds_; }

  std::shared_ptr<SocketApi> socketApi_;
  std::shared_ptr<ResolvedAddresses> addresses_;  // may be empty
  uint16_t port_ = 0;
  std::atomic<int> fd_{-1};  // mirrors descriptor_ for lock-free queries
  uint8_t timeoutSeconds_ = 0;
  uint32_t sendBufferSize_ = 4294967295u;
  uint32_t receiveBufferSize_ = 4294967295u;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> noTruncate_{false};  // never ask for MSG_TRUNC (kernels that lack it)

 private:
  // Counts one read or write in while it uses the descriptor's number.
  class Call;
  // recv, made again while a signal interrupts it before any byte arrived.
  ssize_t receive(int fd, void* buffer, size_t length, int flags);
  // Set in calls_ once a close took the descriptor while calls were counted in.
  static constexpr uint32_t kRetiring = 1u << 31;
  // The last counted call after a close releases the descriptor the close kept.
  void releaseRetired();

  std::mutex descriptorMutex_;
  DescriptorPtr descriptor_;  // guarded by descriptorMutex_
  // What a close took while calls were counted in; guarded by descriptorMutex_.
  DescriptorPtr retired_;
  // Reads and writes in progress (low bits) and kRetiring.
  std::atomic<uint32_t> calls_{0};
};

}  // namespace Quarn::Posix
