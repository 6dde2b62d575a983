// A userspace stand-in for the kernel accelerator module behind the device
// calls. It answers the protocol-level query, decodes and checks every start
// request byte by byte, and answers the byte-count reads from a script. Given a
// thread factory it also carries an accepted transfer out for real: on a thread
// of its own it speaks the line protocol's download or upload on the request's
// socket (the command bytes, then the data) until the device is closed, and the
// reads report the bytes it moved.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/AcceleratorDevice.h"
#include "platform/Threading.h"

namespace Quarn::Testing {

// A start request as the module reads it.
struct AcceleratorRequest {
  unsigned long request = 0;     // the ioctl number
  std::vector<uint8_t> command;  // the first commandLength bytes of the command area
  uint64_t commandLength = 0;
  uint64_t transferSize = 0;
  uint32_t socketFlags = 0;
  uint64_t bufferSize = 0;
  int32_t socketFd = 0;
  uint32_t priority = 0;
  int32_t policy = 0;
};

// Decodes a 304-byte request record. `problem` names the first thing a module
// would refuse (an over-long command, a stray byte in a zero area, an unknown
// flags word or scheduling pair, no socket, no size); empty when the record is sound.
AcceleratorRequest decodeAcceleratorRequest(unsigned long request, const uint8_t* record,
                                            std::string& problem);

class FakeAcceleratorDevice : public IAcceleratorDevice {
 public:
  // The descriptor open hands out unless setOpenResult chose another.
  static constexpr int kDeviceFd = 57;

  // Without `threads` an accepted request is only recorded.
  explicit FakeAcceleratorDevice(std::shared_ptr<IThreadFactory> threads = nullptr);
  // Stops and waits for a transfer still running.
  ~FakeAcceleratorDevice() override;

  // Script. open returns `fd` (with errno `error` when it is negative).
  void setOpenResult(int fd, int error = 0);
  // The level the query returns (102 unless set); a negative level fails the
  // query with errno `error`.
  void setApiLevel(int level, int error = 0);
  // Start requests fail with errno `error` (0: they are accepted when sound).
  void failStarts(int error);
  // The next reads in order: a count of 8 bytes, or a raw result (0 leaves errno
  // alone; -1 sets it to `error`).
  void queueCount(uint64_t bytes);
  void queueReadResult(ssize_t result, int error = 0);
  // Runs at the start of every read with its number (0 for the first), before
  // the read is answered: a test stops its stage from here.
  void onRead(std::function<void(size_t)> hook);

  // What happened.
  std::vector<AcceleratorRequest> requests();
  // Why requests were refused, one text per refused request.
  std::vector<std::string> refusals();
  std::vector<unsigned long> ioctls();
  std::string openedPath();
  int openedFlags();
  size_t openCount();
  size_t closeCount();
  size_t readCount();
  bool isOpen();
  // Bytes the transfer thread moved on the socket, and why it ended early
  // (empty while it runs and when the device close stopped it).
  uint64_t bytesMoved() const { return moved_.load(); }
  std::string transferError();

  // IAcceleratorDevice
  int open(const char* path, int flags) override;
  int ioctl(int fd, unsigned long request, void* argument) override;
  int64_t read(int fd, void* buffer, size_t length) override;
  int close(int fd) override;

 private:
  class Transfer;
  struct ReadStep {
    ssize_t result;
    int error;
    uint64_t count;
  };

  // Ends the transfer thread and waits for it. Called without mutex_.
  void stopTransfer();

  const std::shared_ptr<IThreadFactory> threads_;
  std::mutex mutex_;
  int openResult_ = kDeviceFd;                // guarded by mutex_
  int openError_ = 0;                         // guarded by mutex_
  int apiLevel_ = 102;                        // guarded by mutex_
  int apiError_ = 0;                          // guarded by mutex_
  int startError_ = 0;                        // guarded by mutex_
  std::deque<ReadStep> reads_;                // guarded by mutex_
  std::function<void(size_t)> readHook_;      // guarded by mutex_
  std::vector<AcceleratorRequest> requests_;  // guarded by mutex_
  std::vector<std::string> refusals_;         // guarded by mutex_
  std::vector<unsigned long> ioctls_;         // guarded by mutex_
  std::string openedPath_;                    // guarded by mutex_
  int openedFlags_ = -1;                      // guarded by mutex_
  size_t opens_ = 0;                          // guarded by mutex_
  size_t closes_ = 0;                         // guarded by mutex_
  size_t readsDone_ = 0;                      // guarded by mutex_
  bool open_ = false;                         // guarded by mutex_
  bool started_ = false;                // guarded by mutex_: a request was accepted on this open
  std::shared_ptr<Transfer> transfer_;  // guarded by mutex_
  std::shared_ptr<IThread> thread_;     // guarded by mutex_
  std::atomic<uint64_t> moved_{0};
  std::atomic<uint64_t> unread_{0};  // moved since the last read
};

}  // namespace Quarn::Testing
