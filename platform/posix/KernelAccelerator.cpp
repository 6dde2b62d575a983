#include "platform/KernelAccelerator.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "platform/AcceleratorDevice.h"
#include "platform/Logger.h"
#include "platform/Socket.h"
#include "platform/posix/SystemClock.h"

namespace Quarn {

namespace {

// Request record offsets.
constexpr size_t kCommandLengthOffset = 256;
constexpr size_t kTransferSizeOffset = 264;
// Four bytes are written here although the next field starts eight later; the gap stays zero from
// the record's initialisation.
constexpr size_t kSocketFlagsOffset = 272;
constexpr size_t kBufferSizeOffset = 280;
constexpr size_t kSocketFdOffset = 288;
constexpr size_t kPriorityOffset = 292;
// The last field ends at byte 300, so the record must be at least that long.
constexpr size_t kPolicyOffset = 296;

// The module applies these to its socket calls and its thread; the values are
// the module protocol's own, whatever the local headers say.
constexpr uint32_t kModuleWaitAll = 0x100;
constexpr uint32_t kModuleMore = 0x8000;
constexpr uint32_t kRealTimePriority = 5;
constexpr int32_t kRoundRobinPolicy = 2;
constexpr int32_t kDefaultPolicy = -1;

// Writes the lowest byte first whatever the host's byte order: 0x8000 with width 4 becomes 00 80
// 00 00.
void putLittleEndian(KernelAccelerator::Request& record, size_t offset, uint64_t value,
                     size_t width) {
  for (size_t i = 0; i < width; ++i) {
    record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint64_t littleEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  // The cast comes before the shift because a promoted uint8_t is an int, too narrow for shifts up
  // to 56. Bytes 00 10 followed by zeros give 4096.
  for (size_t i = 0; i < 8; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

void defaultSleep(uint64_t micros) { Posix::sleepMicros(micros); }

}  // namespace

KernelAccelerator::KernelAccelerator(IAcceleratedStage* stage, std::vector<uint8_t> command,
                                     uint64_t transferSize, uint64_t bufferSize, int32_t socketFd,
                                     std::shared_ptr<IAcceleratorDevice> device, Sleeper sleeper)
    : stage_(stage),
      command_(std::move(command)),
      transferSize_(transferSize),
      bufferSize_(bufferSize),
      socketFd_(socketFd),
      device_(std::move(device)),
      sleep_(sleeper ? std::move(sleeper) : Sleeper(defaultSleep)) {}

KernelAccelerator::~KernelAccelerator() { closeOwnDevice(); }

int KernelAccelerator::openDevice(IAcceleratorDevice& device) {
  int fd = device.open(kDevicePath, O_RDONLY);
  if (fd <= 0) {
    // 0 stands for "not open" throughout, so a device that lands on descriptor 0
    // (standard input was closed) is not used; it is closed rather than leaked.
    if (fd == 0) device.close(fd);
    return -1;
  }
  int32_t argument = 0;
  int level = device.ioctl(fd, kQueryApiLevel, &argument);
  if (level < 0) {
    int savedErrno = errno;
    writeLog(LogWarning, __LINE__, "Failed to query kernel module api level (%d): %s", level,
             Error::fromErrno(savedErrno).message().c_str());
    device.close(fd);
    return -1;
  }
  if (level != kApiLevel) {
    writeLog(LogWarning, __LINE__, "Kernel module version %d, expected %d.", level, kApiLevel);
    device.close(fd);
    return -1;
  }
  return fd;
}

KernelAccelerator::Request KernelAccelerator::buildRequest(const std::vector<uint8_t>& command,
                                                           uint64_t transferSize,
                                                           uint8_t transferFlags,
                                                           uint64_t bufferSize, int32_t socketFd) {
  // Zeroed, so command bytes past the copied length reach the module as 0.
  Request record{};
  size_t length = command.size() < kMaxCommandSize ? command.size() : kMaxCommandSize;
  for (size_t i = 0; i < length; ++i) record[i] = command[i];
  putLittleEndian(record, kCommandLengthOffset, length, 8);
  putLittleEndian(record, kTransferSizeOffset, transferSize, 8);
  // "More" stands alone: with both bits the module gets 0x8000, not 0x8100.
  uint32_t socketFlags = 0;
  if (transferFlags & kTransferMsgMore) {
    socketFlags = kModuleMore;
  } else if (transferFlags & kTransferWaitAll) {
    socketFlags = kModuleWaitAll;
  }
  putLittleEndian(record, kSocketFlagsOffset, socketFlags, 4);
  putLittleEndian(record, kBufferSizeOffset, bufferSize, 8);
  // The cast keeps the bit pattern when the value widens to 64 bits; four bytes of it are stored.
  putLittleEndian(record, kSocketFdOffset, static_cast<uint32_t>(socketFd), 4);
  bool realTime = (transferFlags & kTransferSchedRt) != 0;
  putLittleEndian(record, kPriorityOffset, realTime ? kRealTimePriority : 0, 4);
  putLittleEndian(record, kPolicyOffset,
                  static_cast<uint32_t>(realTime ? kRoundRobinPolicy : kDefaultPolicy), 4);
  return record;
}

bool KernelAccelerator::runTransfer() {
  unsigned long request = 0;
  switch (stage_->acceleratedStageType()) {
    case kAcceleratedDownload:
      request = kStartDownload;
      break;
    case kAcceleratedUpload:
      request = kStartUpload;
      break;
    default:
      writeLog(LogWarning, __LINE__, "Invalid kernel acceleration stage type.");
      return false;
  }
  if (socketFd_ < 1) {
    writeLog(LogWarning, __LINE__, "Missing socket file descriptor.");
    return false;
  }
  if (active_.load()) {
    writeLog(LogWarning, __LINE__, "Reusing active/previously active instance not supported.");
    return false;
  }
  if (command_.size() > kMaxCommandSize) {
    writeLog(LogWarning, __LINE__, "Command too large.");
    return false;
  }
  if (deviceFd_ < 1) {
    if (!device_) return false;
    deviceFd_ = openDevice(*device_);
    if (deviceFd_ < 1) {
      deviceFd_ = 0;
      return false;
    }
  }

  Request record = buildRequest(command_, transferSize_, stage_->acceleratedTransferFlags(),
                                bufferSize_, socketFd_);
  int result = device_->ioctl(deviceFd_, request, record.data());
  if (result < 0) {
    int savedErrno = errno;
    writeLog(LogWarning, __LINE__, "Kernel module ioctl failed (%d): %d", result, savedErrno);
    closeOwnDevice();
    return false;
  }
  active_.store(true);

  bool failed = false;
  while (stage_->isRunning()) {
    sleep_(kPollIntervalMicros);
    uint8_t count[8] = {};
    // A read of 0 bytes leaves errno alone; clear it so that no stale value becomes the cause.
    errno = 0;
    const int64_t got = device_->read(deviceFd_, count, sizeof count);
    int savedErrno = errno;
    if (got > 0) {
      stage_->addUnreportedBytes(littleEndian64(count));
      stage_->onProgress(false);
      continue;
    }
    // A poll that fails after the stage stopped is the end of the transfer, not a failure.
    if (stage_->isRunning()) {
      stage_->onError(Error(kErrorSystem, static_cast<uint32_t>(static_cast<int32_t>(got)),
                            "read failed", Error::fromErrno(savedErrno)));
      failed = true;
    }
    break;
  }
  if (!failed) stage_->complete();
  closeOwnDevice();
  return true;
}

void KernelAccelerator::closeOwnDevice() {
  if (deviceFd_ > 0) device_->close(deviceFd_);
  deviceFd_ = 0;
}

}  // namespace Quarn
