// The optional kernel module that carries out the socket transfer of a download
// or upload stage inside the kernel, reached through the character device
// "/dev/tachymark". The stage has connected its socket and encoded its command;
// the accelerator hands both to the module in one request record and polls the
// module's byte count until the stage stops running. Without the module every
// stage moves its data through its own socket.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/AcceleratedStage.h"

namespace Quarn {

class IAcceleratorDevice;

// One transfer; an object that has been active refuses every further transfer.
// Used on the stage's connection thread only.
class KernelAccelerator {
 public:
  static constexpr const char* kDevicePath = "/dev/tachymark";
  // The module's protocol level this client speaks.
  static constexpr int kApiLevel = 102;
  // Device requests: read/write, type 0xDD, size 4, numbers 2, 10 and 20.
  static constexpr unsigned long kQueryApiLevel = 0xC004DD02;
  static constexpr unsigned long kStartDownload = 0xC004DD0A;
  static constexpr unsigned long kStartUpload = 0xC004DD14;
  static constexpr size_t kRequestSize = 304;
  static constexpr size_t kMaxCommandSize = 256;
  static constexpr uint64_t kPollIntervalMicros = 100000;

  // The request record as the module reads it: little-endian, unset bytes zero.
  using Request = std::array<uint8_t, kRequestSize>;
  // Pauses the polling thread for the given microseconds.
  using Sleeper = std::function<void(uint64_t micros)>;

  // `stage` (not owned) must outlive the object. `command` is the encoded command
  // line as it would go on the socket, `transferSize` the bytes it names,
  // `bufferSize` the stage's transfer buffer, `socketFd` its connected TCP socket,
  // which stays the stage's. The device is opened through `device` by
  // runTransfer (empty: there is none); `sleeper` (empty: a real pause) waits
  // between polls.
  KernelAccelerator(IAcceleratedStage* stage, std::vector<uint8_t> command, uint64_t transferSize,
                    uint64_t bufferSize, int32_t socketFd,
                    std::shared_ptr<IAcceleratorDevice> device, Sleeper sleeper);
  // Closes the device when it is still open.
  ~KernelAccelerator();
  KernelAccelerator(const KernelAccelerator&) = delete;
  KernelAccelerator& operator=(const KernelAccelerator&) = delete;

  // Opens the device and checks the module's protocol level. Returns the open
  // descriptor (above 0), or -1: silently when the device is absent, with a
  // warning when the module cannot be queried or speaks another level.
  static int openDevice(IAcceleratorDevice& device);

  // Hands the transfer to the module and, once it accepted it, polls its byte
  // count every 100 ms into the stage's progress until the stage stops running,
  // then completes the stage; a failed poll while the stage runs is reported as
  // error 25. Blocks for the whole transfer. False (logged) when the transfer
  // never started, so that the stage moves the data itself; true once the module
  // accepted the request.
  bool runTransfer();

  // The request record for a transfer. `command` must hold at most 256 bytes.
  static Request buildRequest(const std::vector<uint8_t>& command, uint64_t transferSize,
                              uint8_t transferFlags, uint64_t bufferSize, int32_t socketFd);

 private:
  // Closes the device when it is open; deviceFd_ becomes 0.
  void closeOwnDevice();

  IAcceleratedStage* const stage_;
  const std::vector<uint8_t> command_;
  const uint64_t transferSize_;
  const uint64_t bufferSize_;
  const int32_t socketFd_;
  int32_t deviceFd_ = 0;  // 0 while not open
  std::atomic<bool> active_{false};
  const std::shared_ptr<IAcceleratorDevice> device_;
  const Sleeper sleep_;
};

}  // namespace Quarn
