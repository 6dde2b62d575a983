// The kernel accelerator's device calls, passed to the system.
#pragma once

#include "platform/AcceleratorDevice.h"

namespace Quarn::Posix {

class AcceleratorDeviceApi : public IAcceleratorDevice {
 public:
  // IAcceleratorDevice
  int open(const char* path, int flags) override;
  int ioctl(int fd, unsigned long request, void* argument) override;
  int64_t read(int fd, void* buffer, size_t length) override;
  int close(int fd) override;
};

}  // namespace Quarn::Posix
