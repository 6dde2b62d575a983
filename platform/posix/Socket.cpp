#include "platform/posix/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Logger.h"
#include "platform/posix/TcpInfo.h"

namespace Quarn::Posix {

namespace {

const char kAlreadyOpen[] = "Failed to open socket -- socket has already been initialized.";
const char kNoDestination[] = "Cannot open connection - no destination address.";
const char kCannotRead[] = "Cannot read from uninitialized socket.";
const char kCannotWrite[] = "Cannot write to uninitialized socket.";
const char kEagain[] = "Received EAGAIN, not counting as error.";

std::string errnoMessage(int value) { return Error::fromErrno(value).message(); }

}  // namespace

// Logs without letting the logger's own calls change errno.
#define LOG_KEEPING_ERRNO(...) \
  do {                         \
    int savedErrno_ = errno;   \
    writeLog(__VA_ARGS__);     \
    errno = savedErrno_;       \
  } while (0)

// A read or write counted in for as long as it uses the descriptor's number. A
// close stores -1 into fd_ before it looks at the count, and a call counts
// itself in before it loads fd_ (both sequentially consistent): either the call
// sees -1, or the close sees the call and keeps the descriptor open for it.
class Socket::Call {
 public:
  explicit Call(Socket& socket) : socket_(socket) {
    socket_.calls_.fetch_add(1);
    fd_ = socket_.fd_.load();
  }
  ~Call() {
    if (socket_.calls_.fetch_sub(1) == (kRetiring | 1)) socket_.releaseRetired();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The number to use; -1 once the socket is closed.
  int fd() const { return fd_; }

 private:
  Socket& socket_;
  int fd_;
};

Socket::Descriptor::~Descriptor() {
  // Reset instead of lingering: a stage's close must not wait for unsent data.
  linger value{};
  value.l_onoff = 1;
  value.l_linger = 0;
  api_->setsockopt(fd_, SOL_SOCKET, SO_LINGER, &value, sizeof(value));
  api_->close(fd_);
}

Socket::Socket(std::shared_ptr<SocketApi> api, std::shared_ptr<ResolvedAddresses> addresses,
               uint16_t port, uint8_t timeoutSeconds, uint32_t sendBufferSize,
               uint32_t receiveBufferSize)
    : socketApi_(std::move(api)),
      addresses_(std::move(addresses)),
      port_(port),
      timeoutSeconds_(timeoutSeconds),
      sendBufferSize_(sendBufferSize),
      receiveBufferSize_(receiveBufferSize) {}

Socket::Socket(std::shared_ptr<SocketApi> api, int fd) : socketApi_(std::move(api)) {
  if (fd >= 0) {
    descriptor_ = std::make_shared<Descriptor>(socketApi_, fd);
    fd_ = fd;
  }
  connected_ = true;
  if (fd >= 0) setBlocking(fd, true);
}

// The qualified call names this class's own close(): by now the derived part of an object is gone.
Socket::~Socket() { Socket::close(); }

std::string Socket::destinationAddress() {
  if (!addresses_) return std::string();
  TextResult text = addresses_->currentAddressText();
  return text.ok ? text.text : std::string();
}

bool Socket::isConnected() { return isOpen() && connected_.load() && !closed_.load(); }

StatusResult Socket::createDescriptor(int type, int protocol, DescriptorPtr& out) {
  std::lock_guard<std::mutex> guard(descriptorMutex_);
  if (descriptor_) {
    writeLog(LogWarning, __LINE__, "%s", kAlreadyOpen);
    return StatusResult::failure(Error(kErrorSocket, kAlreadyOpen));
  }
  const addrinfo* entry = addresses_ ? addresses_->current() : nullptr;
  if (!entry) {
    writeLog(LogWarning, __LINE__, "%s", kNoDestination);
    return StatusResult::failure(Error(kErrorNoDestination, "No destination address provided"));
  }
  int fd = socketApi_->socket(entry->ai_family, type, protocol);
  if (fd < 0) return StatusResult::failure(Error::fromLastErrno());
  descriptor_ = std::make_shared<Descriptor>(socketApi_, fd);
  fd_ = fd;
  out = descriptor_;
  return StatusResult::success(0);
}

Socket::DescriptorPtr Socket::holdDescriptor() {
  std::lock_guard<std::mutex> guard(descriptorMutex_);
  return descriptor_;
}

void Socket::dropDescriptor(const DescriptorPtr& descriptor) {
  std::lock_guard<std::mutex> guard(descriptorMutex_);
  if (descriptor_ != descriptor) return;
  descriptor_.reset();
  fd_ = -1;
  connected_ = false;
}

bool Socket::ownsDescriptor(const DescriptorPtr& descriptor) {
  std::lock_guard<std::mutex> guard(descriptorMutex_);
  return descriptor_ == descriptor;
}

StatusResult Socket::open() {
  DescriptorPtr descriptor;
  StatusResult created = createDescriptor(SOCK_STREAM, IPPROTO_TCP, descriptor);
  if (!created.ok) return created;
  const int fd = descriptor->fd();

  // A failed step releases the descriptor, so the socket can be opened again.
  auto fail = [&](Error error) {
    dropDescriptor(descriptor);
    return StatusResult::failure(std::move(error));
  };

  StatusResult bound = bindToInterface(fd);
  if (!bound.ok) {
    bound.error.logWarning("Bind failed");
    return fail(bound.error);
  }
  int one = 1;
  if (socketApi_->setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == -1) {
    return fail(Error::fromLastErrno());
  }
  if (transferFlags_ & kTransferNoDelay) {
    if (socketApi_->setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
      writeLog(LogWarning, __LINE__, "Error setting TCP NODELAY (%s)", errnoMessage(errno).c_str());
    }
  }
  if (setBufferSize(fd, SO_RCVBUF, static_cast<int>(receiveBufferSize_)) == -1) {
    writeLog(LogWarning, __LINE__, "Error setting receive buffer size (%s)",
             errnoMessage(errno).c_str());
  }
  if (setBufferSize(fd, SO_SNDBUF, static_cast<int>(sendBufferSize_)) == -1) {
    writeLog(LogWarning, __LINE__, "Error setting send buffer size (%s)",
             errnoMessage(errno).c_str());
  }
  if (!setBlocking(fd, false)) return fail(Error::fromLastErrno());
  StatusResult connected = connectWithTimeout(fd);
  if (!connected.ok) return fail(connected.error);
  if (!setBlocking(fd, true)) return fail(Error::fromLastErrno());
  StatusResult timeouts = setTimeouts(fd);
  if (!timeouts.ok) return fail(timeouts.error);
  // A close from another thread during the open took the descriptor.
  if (!ownsDescriptor(descriptor)) return fail(Error(kErrorNotOpen, "Socket not open"));
  return StatusResult::success(0);
}

StatusResult Socket::setTimeouts(int fd) {
  timeval timeout{};
  timeout.tv_sec = timeoutSeconds();
  if (socketApi_->setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
    Error error = Error::fromLastErrno();
    writeLog(LogWarning, __LINE__, "setsockopt rcvtimeo failed (%s)", error.message().c_str());
    return StatusResult::failure(error);
  }
  if (socketApi_->setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
    Error error = Error::fromLastErrno();
    writeLog(LogWarning, __LINE__, "setsockopt sndtimeo failed (%s)", error.message().c_str());
    return StatusResult::failure(error);
  }
  return StatusResult::success(0);
}

StatusResult Socket::connectWithTimeout(int fd) {
  const int timeout = timeoutSeconds();
  const addrinfo* entry = addresses_ ? addresses_->current() : nullptr;
  if (!entry)
    return StatusResult::failure(Error(kErrorNoDestination, "No destination address provided"));
  sockaddr_storage peer = addresses_->currentSockaddr(port_);
  errno = 0;
  int result = socketApi_->connect(fd, reinterpret_cast<const sockaddr*>(&peer),
                                   static_cast<socklen_t>(entry->ai_addrlen));
  if (result != 0 && errno != EINPROGRESS && errno != 0) {
    Error error = Error::fromLastErrno();
    error.logWarning("Connect failed");
    return StatusResult::failure(error);
  }
  if (result != 0 && errno == EINPROGRESS) {
    int pending = 0;
    switch (awaitConnect(*socketApi_, fd, POLLOUT | POLLPRI, timeout * 1000, pending)) {
      case ConnectOutcome::kConnected:
        break;
      case ConnectOutcome::kWaitFailed: {
        Error error = Error::fromLastErrno();
        writeLog(LogWarning, __LINE__, "Error connecting: %d - %s",
                 static_cast<int>(error.subCode()), error.message().c_str());
        return StatusResult::failure(error);
      }
      case ConnectOutcome::kTimedOut:
        writeLog(LogWarning, __LINE__, "Timeout occurred in connect.");
        return StatusResult::failure(Error(kErrorSocket, "Timeout occurred in connect."));
      case ConnectOutcome::kStatusUnreadable: {
        Error error = Error::fromLastErrno();
        writeLog(LogWarning, __LINE__, "Error in getsockopt() %d - %s",
                 static_cast<int>(error.subCode()), error.message().c_str());
        return StatusResult::failure(error);
      }
      case ConnectOutcome::kFailed: {
        Error error = Error::fromErrno(pending);
        writeLog(LogWarning, __LINE__, "Error in connection: %d - %s",
                 static_cast<int>(error.subCode()), error.message().c_str());
        return StatusResult::failure(error);
      }
    }
  }
  connected_ = true;
  utsname system{};
  if (socketApi_->uname(&system) == 0 && std::strstr(system.release, "Microsoft") != nullptr) {
    noTruncate_ = true;
  }
  return StatusResult::success(0);
}

StatusResult Socket::bindToInterface(int fd) {
  if (binding_.kind == SourceBinding::kNone || binding_.text.empty()) {
    return StatusResult::success(0);
  }
  std::string addressText = binding_.text;
  if (binding_.kind == SourceBinding::kInterface) {
    const std::string& name = binding_.text;
    if (socketApi_->setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                               static_cast<socklen_t>(name.size())) == 0) {
      return StatusResult::success(0);
    }
    // Without the privilege for SO_BINDTODEVICE, bind to the interface's IPv4 address.
    if (name.size() >= IFNAMSIZ) return StatusResult::failure(Error::fromLastErrno());
    int probe = socketApi_->socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) return StatusResult::failure(Error::fromLastErrno());
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    request.ifr_addr.sa_family = AF_INET;
    if (socketApi_->ioctl(probe, SIOCGIFADDR, &request) != 0) {
      Error error = Error::fromLastErrno();
      socketApi_->close(probe);
      return StatusResult::failure(error);
    }
    socketApi_->close(probe);
    char text[INET6_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr);
    if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text))) {
      return StatusResult::failure(Error::fromLastErrno());
    }
    addressText = text;
  }

  sockaddr_storage local{};
  socklen_t length = 0;
  int parsed = 0;
  if (addressText.find(':') != std::string::npos) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&local);
    address->sin6_family = AF_INET6;
    parsed = inet_pton(AF_INET6, addressText.c_str(), &address->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&local);
    address->sin_family = AF_INET;
    parsed = inet_pton(AF_INET, addressText.c_str(), &address->sin_addr);
    length = sizeof(sockaddr_in);
  }
  if (parsed != 1) {
    // inet_pton sets no errno for a text it cannot read.
    return StatusResult::failure(
        Error(kErrorSocket, EINVAL, "Invalid source address: " + addressText));
  }
  if (socketApi_->bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
    return StatusResult::failure(Error::fromLastErrno());
  }
  return StatusResult::success(0);
}

bool Socket::setBlocking(int fd, bool blocking) {
  int flags = socketApi_->fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    LOG_KEEPING_ERRNO(LogWarning, __LINE__, "Error socketApi_->fcntl(..., F_GETFL) (%s)",
                      errnoMessage(errno).c_str());
    return false;
  }
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (socketApi_->fcntl(fd, F_SETFL, flags) < 0) {
    LOG_KEEPING_ERRNO(LogWarning, __LINE__, "Error socketApi_->fcntl(..., F_SETFL) (%s)",
                      errnoMessage(errno).c_str());
    return false;
  }
  return true;
}

int Socket::setBufferSize(int fd, int option, int size) {
  if ((option != SO_SNDBUF && option != SO_RCVBUF) || size < 0) return 0;
  LOG_KEEPING_ERRNO(LogInfo, __LINE__, "Setting %s buffer size to %d",
                    option == SO_RCVBUF ? "receive" : "send", size);
  return socketApi_->setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size));
}

// A signal (a stop and continue of the process, say) interrupts a call that has
// moved nothing yet: it is made again, so the connection lives on.
ssize_t Socket::receive(int fd, void* buffer, size_t length, int flags) {
  ssize_t received = 0;
  do {
    received = socketApi_->recv(fd, buffer, length, flags);
  } while (received < 0 && errno == EINTR && !closed_);
  return received;
}

IoResult Socket::read(void* buffer, size_t length, OnEagain tolerateEagain,
                      TransferFlagsUse useTransferFlags) {
  Call call(*this);
  if (call.fd() < 0 || !isConnected()) {
    if (!closed_) writeLog(LogWarning, __LINE__, "%s", kCannotRead);
    return IoResult::failure(Error(kErrorNotOpen, kCannotRead));
  }
  int flags = 0;
  if (useTransferFlags == TransferFlagsUse::On) {
    if ((transferFlags_ & kTransferTrunc) && !noTruncate_) flags |= MSG_TRUNC;
    if (transferFlags_ & kTransferWaitAll) flags |= MSG_WAITALL;
  }
  ssize_t received = receive(call.fd(), buffer, length, flags);
  if (received < 0 && (flags & MSG_TRUNC) && (errno == EINVAL || errno == EOPNOTSUPP) && !closed_) {
    // Discarding received bytes is refused here: copy them out as usual from now on.
    noTruncate_ = true;
    LOG_KEEPING_ERRNO(LogInfo, __LINE__, "Receive with MSG_TRUNC refused (%s), reading plainly",
                      errnoMessage(errno).c_str());
    flags &= ~MSG_TRUNC;
    received = receive(call.fd(), buffer, length, flags);
  }
  if (received > 0) return IoResult::success(received);
  // Woken by a close from another thread: not the peer's doing.
  if (closed_) return IoResult::failure(Error(kErrorNotOpen, "Socket not open"));
  if (received == 0) return IoResult::success(0);
  Error error = Error::fromLastErrno();
  if (tolerateEagain == OnEagain::Succeed && error.subCode() == EAGAIN) {
    if (connected_) writeLog(LogInfo, __LINE__, "%s", kEagain);
    return IoResult::success(0);
  }
  if (connected_) {
    writeLog(LogWarning, __LINE__, "Receive error: %d (%s)", static_cast<int>(error.subCode()),
             error.message().c_str());
  }
  return IoResult::failure(error);
}

IoResult Socket::write(const void* data, size_t length, OnEagain tolerateEagain,
                       TransferFlagsUse useTransferFlags) {
  Call call(*this);
  if (call.fd() < 0 || !isConnected()) {
    if (!closed_) writeLog(LogWarning, __LINE__, "%s", kCannotWrite);
    return IoResult::failure(Error(kErrorNotOpen, kCannotWrite));
  }
  int flags = MSG_NOSIGNAL;
  if (useTransferFlags == TransferFlagsUse::On && (transferFlags_ & kTransferMsgMore))
    flags |= MSG_MORE;
  ssize_t sent = 0;
  do {
    sent = socketApi_->send(call.fd(), data, length, flags);
  } while (sent < 0 && errno == EINTR && !closed_);
  if (sent >= 0) return IoResult::success(sent);
  if (closed_) return IoResult::failure(Error(kErrorNotOpen, "Socket not open"));
  Error error = Error::fromLastErrno();
  if (tolerateEagain == OnEagain::Succeed && error.subCode() == EAGAIN) {
    if (connected_) writeLog(LogInfo, __LINE__, "%s", kEagain);
    return IoResult::success(0);
  }
  if (connected_) {
    writeLog(LogWarning, __LINE__, "Write error: %d (%s)", static_cast<int>(error.subCode()),
             error.message().c_str());
  }
  return IoResult::failure(error);
}

int64_t Socket::unacknowledgedBytes() {
  Call call(*this);
  if (call.fd() < 0 || !isConnected()) return -1;
  int queued = 0;
  if (socketApi_->ioctl(call.fd(), SIOCOUTQ, &queued) != 0 || queued < 0) return -1;
  return queued;
}

int64_t Socket::unreadBytes() {
  Call call(*this);
  if (call.fd() < 0 || !isConnected()) return -1;
  int waiting = 0;
  if (socketApi_->ioctl(call.fd(), FIONREAD, &waiting) != 0 || waiting < 0) return -1;
  return waiting;
}

TcpCounters Socket::tcpCounters() {
  TcpCounters counters;
  Call call(*this);
  if (call.fd() < 0 || !isConnected()) return counters;
  readTcpCounters(*socketApi_, call.fd(), counters);
  int buffer = 0;
  socklen_t bufferLength = sizeof(buffer);
  if (socketApi_->getsockopt(call.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, &bufferLength) == 0 &&
      buffer >= 0) {
    counters.receiveBuffer = buffer;
  }
  return counters;
}

InterfaceInfo Socket::getInterfaceInfo() {
  InterfaceInfo info;
  DescriptorPtr descriptor = (isOpen() && !closed_) ? holdDescriptor() : nullptr;
  if (!descriptor) {
    writeLog(LogError, __LINE__, "Trying to get interface information on non-initialized socket.");
    return info;
  }
  const int fd = descriptor->fd();
  if (!connected_) connectWithTimeout(fd);

  sockaddr_storage local{};
  socklen_t localLength = sizeof(local);
  if (socketApi_->getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
    return info;
  }
  char host[NI_MAXHOST] = {};
  int named = socketApi_->getnameinfo(reinterpret_cast<const sockaddr*>(&local), localLength, host,
                                      sizeof(host), nullptr, 0, NI_NUMERICHOST);
  if (named != 0) {
    writeLog(LogWarning, __LINE__, "getnameinfo failed: %s", gai_strerror(named));
    return info;
  }
  info.address = host;

  ifaddrs* list = nullptr;
  if (socketApi_->getifaddrs(&list) != 0) {
    Error::fromLastErrno().logWarning("getifaddrs failed");
    return info;
  }
  const addrinfo* entry = addresses_ ? addresses_->current() : nullptr;
  const int family = entry ? entry->ai_family : local.ss_family;
  for (ifaddrs* each = list; each; each = each->ifa_next) {
    if (!each->ifa_addr || each->ifa_addr->sa_family != family || !each->ifa_name) continue;
    char text[NI_MAXHOST] = {};
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (socketApi_->getnameinfo(each->ifa_addr, length, text, sizeof(text), nullptr, 0,
                                NI_NUMERICHOST) != 0 ||
        info.address != text) {
      continue;
    }
    info.interfaceName = each->ifa_name;
    // Cleared first, so a failed request yields six zero bytes.
    ifreq request{};
    std::strncpy(request.ifr_name, each->ifa_name, IFNAMSIZ - 1);
    socketApi_->ioctl(fd, SIOCGIFHWADDR, &request);
    const auto* mac = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    char macText[18];
    std::snprintf(macText, sizeof(macText), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    info.macAddress = macText;
    break;
  }
  socketApi_->freeifaddrs(list);
  return info;
}

void Socket::close() {
  connected_ = false;
  closed_ = true;
  DescriptorPtr descriptor;
  DescriptorPtr unused;
  bool inUse = false;
  {
    std::lock_guard<std::mutex> guard(descriptorMutex_);
    descriptor.swap(descriptor_);
    fd_ = -1;
    if (!descriptor) return;
    // Held by another thread's call through holdDescriptor.
    inUse = descriptor.use_count() > 1;
    if (calls_.load() != 0) {
      // Reads or writes may be using the number: the last of them releases it.
      retired_ = descriptor;
      if ((calls_.fetch_or(kRetiring) & ~kRetiring) != 0) {
        inUse = true;
      } else {
        // They all returned in the meantime.
        unused.swap(retired_);
        calls_.fetch_and(~kRetiring);
      }
    }
  }
  // Wakes a call blocked on the descriptor. The last holder resets and closes it.
  if (inUse) socketApi_->shutdown(descriptor->fd(), SHUT_RDWR);
}

void Socket::releaseRetired() {
  DescriptorPtr retired;
  std::lock_guard<std::mutex> guard(descriptorMutex_);
  retired.swap(retired_);
  calls_.fetch_and(~kRetiring);
}

}  // namespace Quarn::Posix
