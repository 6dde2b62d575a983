#include "support/platform/FakeAcceleratorDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/KernelAccelerator.h"

namespace Quarn::Testing {

namespace {

// The first byte is the lowest: the four bytes 00 80 00 00 give 0x8000, which is kMore.
uint64_t readLittleEndian(const uint8_t* bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

std::string hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Checks the half-open range [from, to). `stray` is written only when a byte is not zero, so in a
// chain of calls joined by || it keeps the offset of the first one found.
bool isZero(const uint8_t* bytes, size_t from, size_t to, size_t& stray) {
  for (size_t i = from; i < to; ++i) {
    if (bytes[i] != 0) {
      stray = i;
      return false;
    }
  }
  return true;
}

// The module's socket flags and scheduling values.
constexpr uint32_t kWaitAll = 0x100;
constexpr uint32_t kMore = 0x8000;
constexpr int kPollMillis = 20;
constexpr size_t kChunk = 65536;

}  // namespace

AcceleratorRequest decodeAcceleratorRequest(unsigned long request, const uint8_t* record,
                                            std::string& problem) {
  AcceleratorRequest decoded;
  decoded.request = request;
  // The command area takes bytes 0 to 255 and the fields follow it. Bytes 276 to 279 and 300 to
  // 303 belong to no field and are checked for zero below.
  decoded.commandLength = readLittleEndian(record + 256, 8);
  decoded.transferSize = readLittleEndian(record + 264, 8);
  decoded.socketFlags = static_cast<uint32_t>(readLittleEndian(record + 272, 4));
  decoded.bufferSize = readLittleEndian(record + 280, 8);
  decoded.socketFd = static_cast<int32_t>(readLittleEndian(record + 288, 4));
  decoded.priority = static_cast<uint32_t>(readLittleEndian(record + 292, 4));
  decoded.policy = static_cast<int32_t>(readLittleEndian(record + 296, 4));
  // Clamped so that an announced length of 300 copies just the 256 bytes of the area;
  // commandLength keeps the 300 for the check below.
  size_t length = static_cast<size_t>(std::min<uint64_t>(decoded.commandLength, 256));
  decoded.command.assign(record, record + length);

  problem.clear();
  size_t stray = 0;
  // The first problem found wins. The length comes first because the next check uses it as the
  // start of the unused part of the command area.
  if (decoded.commandLength == 0 || decoded.commandLength > 256) {
    problem = "command length " + std::to_string(decoded.commandLength);
  } else if (!isZero(record, length, 256, stray) || !isZero(record, 276, 280, stray) ||
             !isZero(record, 300, 304, stray)) {
    problem = "stray byte at offset " + std::to_string(stray);
  } else if (decoded.transferSize == 0) {
    problem = "no transfer size";
  } else if (decoded.bufferSize == 0) {
    problem = "no buffer size";
  } else if (decoded.socketFd < 1) {
    // Descriptor 0 is refused as well as negative ones.
    problem = "no socket descriptor";
  } else if (decoded.socketFlags != 0 && decoded.socketFlags != kWaitAll &&
             decoded.socketFlags != kMore) {
    // The word must equal one of the accepted values, so both flags together (0x8100) are refused.
    problem = "flags word " + hex(decoded.socketFlags);
  } else if (!(decoded.priority == 0 && decoded.policy == -1) &&
             !(decoded.priority == 5 && decoded.policy == 2)) {
    problem = "scheduling priority " + std::to_string(decoded.priority) + " policy " +
              std::to_string(decoded.policy);
  }
  return decoded;
}

// The transfer as the module would carry it out, on the request's socket. Like
// the module, which holds the socket's file, it works on a descriptor of its own,
// so that the stage closing its socket never leaves it a number that another
// file may take. Each socket call waits at most kPollMillis, so that a stop
// takes effect at once.
class FakeAcceleratorDevice::Transfer : public Runnable {
 public:
  // `fd` is the transfer's own duplicate of the request's socket; it closes it.
  Transfer(AcceleratorRequest request, int fd, std::atomic<uint64_t>& moved,
           std::atomic<uint64_t>& unread)
      : request_(std::move(request)), fd_(fd), moved_(moved), unread_(unread) {}
  // Closes the duplicate even if run was never called; after run it finds fd_ at -1 and does
  // nothing.
  ~Transfer() override { closeSocket(); }

  void run() override {
    if (request_.request == KernelAccelerator::kStartDownload) {
      download();
    } else {
      upload();
    }
    closeSocket();
  }

  // Just sets a flag: the thread sees it in its loops or in wait, so a caller that needs the
  // transfer to have ended must join the thread too.
  void stop() { stopping_.store(true); }
  bool failed() {
    std::lock_guard<std::mutex> guard(mutex_);
    return !error_.empty();
  }
  std::string error() {
    std::lock_guard<std::mutex> guard(mutex_);
    return error_;
  }

 private:
  // One request always queued ahead of the one being received, as the stage does.
  void download() {
    // This extra request goes out before the loop, so two are outstanding at the first receive.
    // Each later round sends one and receives one, which keeps the lead.
    if (!send(request_.command.data(), request_.command.size(), false)) return;
    while (!stopping_.load()) {
      if (!send(request_.command.data(), request_.command.size(), false)) return;
      if (!receive(request_.transferSize)) return;
    }
  }

  // The announced size counts the command line; the stage counted that already.
  void upload() {
    uint64_t length = request_.command.size();
    // With a command of 100 bytes and a transfer size of 1100, the payload is 1000. A size no
    // larger than the command gives 0 instead of wrapping around, and then just the command is
    // sent.
    uint64_t payload = request_.transferSize > length ? request_.transferSize - length : 0;
    // At least one byte, since an empty block would leave `remaining` unchanged, and at most
    // kChunk.
    std::vector<uint8_t> data(
        static_cast<size_t>(std::min<uint64_t>(kChunk, std::max<uint64_t>(request_.bufferSize, 1))),
        'x');
    while (!stopping_.load()) {
      if (!send(request_.command.data(), request_.command.size(), false)) return;
      uint64_t remaining = payload;
      while (remaining > 0) {
        size_t size = static_cast<size_t>(std::min<uint64_t>(remaining, data.size()));
        // A payload of 150000 in blocks of 65536 goes out as 65536, 65536 and 18928; the last
        // passes false, as no more data follows it.
        if (!send(data.data(), size, true, remaining > size)) return;
        remaining -= size;
      }
      std::string answer;
      if (!readLine(answer)) return;
      if (answer.compare(0, 5, "ERROR") == 0) return fail("upload answered " + answer);
    }
  }

  // Waits until the socket is ready for `events`; false once stopping or on failure.
  bool wait(short events) {
    while (!stopping_.load()) {
      pollfd entry{fd_, events, 0};
      int ready = ::poll(&entry, 1, kPollMillis);
      // An error or hang-up on the socket also counts as ready, so the send or recv that follows
      // is what reports it.
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) {
        fail("poll failed");
        return false;
      }
    }
    return false;
  }

  bool send(const uint8_t* data, size_t size, bool counted, bool more = false) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, which would end
    // the test process. MSG_DONTWAIT keeps the waiting in wait, where a stop is noticed.
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
    if (more && (request_.socketFlags & kMore)) flags |= MSG_MORE;
    while (size > 0) {
      if (!wait(POLLOUT)) return false;
      ssize_t sent = ::send(fd_, data, size, flags);
      if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (sent <= 0) {
        fail("send failed");
        return false;
      }
      data += sent;
      size -= static_cast<size_t>(sent);
      // Partial sends are counted as they happen. Command bytes are sent with `counted` false and
      // stay out of both totals.
      if (counted) count(static_cast<uint64_t>(sent));
    }
    return true;
  }

  // Receives and drops one response of `size` bytes; its first bytes must not be "ERROR".
  bool receive(uint64_t size) {
    std::vector<uint8_t> buffer(kChunk);
    uint64_t received = 0;
    while (received < size) {
      if (!wait(POLLIN)) return false;
      // Never asks for more than this response still lacks, so the start of the next one stays in
      // the socket for the next call.
      size_t want = static_cast<size_t>(std::min<uint64_t>(size - received, buffer.size()));
      ssize_t got = ::recv(fd_, buffer.data(), want, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        fail(got == 0 ? "peer closed" : "recv failed");
        return false;
      }
      if (received == 0 && got >= 5 && std::equal(buffer.begin(), buffer.begin() + 5, "ERROR")) {
        fail("download answered ERROR");
        return false;
      }
      received += static_cast<uint64_t>(got);
      count(static_cast<uint64_t>(got));
    }
    return true;
  }

  bool readLine(std::string& line) {
    line.clear();
    char c = 0;
    while (line.empty() || line.back() != '\n') {
      if (!wait(POLLIN)) return false;
      // Read byte by byte so that nothing after the newline is taken from the socket. The newline
      // stays in `line`.
      ssize_t got = ::recv(fd_, &c, 1, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        fail(got == 0 ? "peer closed" : "recv failed");
        return false;
      }
      line.push_back(c);
    }
    return true;
  }

  void closeSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // moved_ keeps growing, while unread_ is set back to zero by the device's read.
  void count(uint64_t bytes) {
    moved_.fetch_add(bytes);
    unread_.fetch_add(bytes);
  }

  void fail(const std::string& why) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The first reason is kept; later ones do not replace it.
    if (error_.empty()) error_ = why;
  }

  const AcceleratorRequest request_;
  int fd_;  // the transfer thread's; closed when it ends
  std::atomic<uint64_t>& moved_;
  std::atomic<uint64_t>& unread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string error_;  // guarded by mutex_
};

FakeAcceleratorDevice::FakeAcceleratorDevice(std::shared_ptr<IThreadFactory> threads)
    : threads_(std::move(threads)) {}

// The transfer thread writes to moved_ and unread_ by reference, so it must have ended before the
// members go.
FakeAcceleratorDevice::~FakeAcceleratorDevice() { stopTransfer(); }

void FakeAcceleratorDevice::setOpenResult(int fd, int error) {
  std::lock_guard<std::mutex> guard(mutex_);
  openResult_ = fd;
  openError_ = error;
}

void FakeAcceleratorDevice::setApiLevel(int level, int error) {
  std::lock_guard<std::mutex> guard(mutex_);
  apiLevel_ = level;
  apiError_ = error;
}

void FakeAcceleratorDevice::failStarts(int error) {
  std::lock_guard<std::mutex> guard(mutex_);
  startError_ = error;
}

void FakeAcceleratorDevice::queueCount(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A result of 8 marks a successful read, the one case in which `count` is delivered.
  reads_.push_back({8, 0, bytes});
}

void FakeAcceleratorDevice::queueReadResult(ssize_t result, int error) {
  std::lock_guard<std::mutex> guard(mutex_);
  reads_.push_back({result, error, 0});
}

void FakeAcceleratorDevice::onRead(std::function<void(size_t)> hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  readHook_ = std::move(hook);
}

std::vector<AcceleratorRequest> FakeAcceleratorDevice::requests() {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

std::vector<std::string> FakeAcceleratorDevice::refusals() {
  std::lock_guard<std::mutex> guard(mutex_);
  return refusals_;
}

std::vector<unsigned long> FakeAcceleratorDevice::ioctls() {
  std::lock_guard<std::mutex> guard(mutex_);
  return ioctls_;
}

std::string FakeAcceleratorDevice::openedPath() {
  std::lock_guard<std::mutex> guard(mutex_);
  return openedPath_;
}

int FakeAcceleratorDevice::openedFlags() {
  std::lock_guard<std::mutex> guard(mutex_);
  return openedFlags_;
}

size_t FakeAcceleratorDevice::openCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return opens_;
}

size_t FakeAcceleratorDevice::closeCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return closes_;
}

size_t FakeAcceleratorDevice::readCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return readsDone_;
}

bool FakeAcceleratorDevice::isOpen() {
  std::lock_guard<std::mutex> guard(mutex_);
  return open_;
}

std::string FakeAcceleratorDevice::transferError() {
  std::lock_guard<std::mutex> guard(mutex_);
  // transfer_ outlives close, so the reason can still be asked for afterwards, until another
  // accepted start replaces it.
  return transfer_ ? transfer_->error() : std::string();
}

int FakeAcceleratorDevice::open(const char* path, int flags) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++opens_;
  openedPath_ = path ? path : "";
  openedFlags_ = flags;
  if (openResult_ < 0) {
    errno = openError_;
    return openResult_;
  }
  open_ = true;
  // Each successful open allows one start request again.
  started_ = false;
  return openResult_;
}

int FakeAcceleratorDevice::ioctl(int fd, unsigned long request, void* argument) {
  std::lock_guard<std::mutex> guard(mutex_);
  ioctls_.push_back(request);
  if (!open_ || fd != openResult_) {
    errno = EBADF;
    return -1;
  }
  if (request == KernelAccelerator::kQueryApiLevel) {
    if (apiLevel_ < 0) errno = apiError_;
    return apiLevel_ < 0 ? -1 : apiLevel_;
  }
  if (request != KernelAccelerator::kStartDownload && request != KernelAccelerator::kStartUpload) {
    errno = ENOTTY;
    return -1;
  }
  // Comes before the record is decoded, so a scripted failure adds nothing to refusals_ or
  // requests_.
  if (startError_ != 0) {
    errno = startError_;
    return -1;
  }
  if (started_) {
    refusals_.push_back("second request on one open device");
    errno = EBUSY;
    return -1;
  }
  std::string problem;
  AcceleratorRequest decoded =
      decodeAcceleratorRequest(request, static_cast<const uint8_t*>(argument), problem);
  if (!problem.empty()) {
    refusals_.push_back(problem);
    errno = EINVAL;
    return -1;
  }
  // Duplicated before the request is recorded, so a bad descriptor leaves started_ false and
  // another start can follow on the same open. Without a factory the descriptor is not tried at
  // all.
  int own = -1;
  if (threads_) {
    own = ::fcntl(decoded.socketFd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      refusals_.push_back("socket descriptor not open");
      errno = EBADF;
      return -1;
    }
  }
  requests_.push_back(decoded);
  started_ = true;
  if (threads_) {
    transfer_ = std::make_shared<Transfer>(decoded, own, moved_, unread_);
    // mutex_ is held here, which cannot block the new thread: a Transfer locks just its own mutex.
    thread_ = startThread(*threads_, transfer_);
  }
  return 0;
}

int64_t FakeAcceleratorDevice::read(int fd, void* buffer, size_t length) {
  std::function<void(size_t)> hook;
  size_t index = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    hook = readHook_;
    index = readsDone_++;
  }
  if (hook) hook(index);

  std::lock_guard<std::mutex> guard(mutex_);
  if (!open_ || fd != openResult_) {
    errno = EBADF;
    return -1;
  }
  if (length != 8) {
    errno = EINVAL;
    return -1;
  }
  uint64_t count = 0;
  if (!reads_.empty()) {
    ReadStep step = reads_.front();
    reads_.pop_front();
    if (step.result != 8) {
      // Like the system, only a failure sets errno.
      if (step.result < 0) errno = step.error;
      return step.result;
    }
    count = step.count;
  } else if (transfer_) {
    count = unread_.exchange(0);
    if (count == 0 && transfer_->failed()) {
      errno = EIO;
      return -1;
    }
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(count >> (8 * i));
  return 8;
}

int FakeAcceleratorDevice::close(int fd) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!open_ || fd != openResult_) {
      errno = EBADF;
      return -1;
    }
    ++closes_;
    // Cleared before the transfer is stopped, so calls arriving during the wait already get EBADF.
    // The block ends first because stopTransfer locks mutex_ itself.
    open_ = false;
  }
  stopTransfer();
  return 0;
}

void FakeAcceleratorDevice::stopTransfer() {
  std::shared_ptr<Transfer> transfer;
  std::shared_ptr<IThread> thread;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    transfer = transfer_;
    // Moved out under the lock, so one caller alone gets the thread to join and a later call finds
    // none. transfer_ is just copied, which keeps its error readable.
    thread = std::move(thread_);
  }
  // The stop must come before the join, since a healthy transfer would otherwise run on. Joining
  // outside the lock lets other threads query the device meanwhile.
  if (transfer) transfer->stop();
  if (thread) thread->join();
}

}  // namespace Quarn::Testing
