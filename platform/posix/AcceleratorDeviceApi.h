// The calls that reach the kernel accelerator's character device, as one-line
// virtual wrappers: the seam that lets tests stand in for the module.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace Quarn::Posix {

// Each wrapper passes its arguments unchanged and returns the call's result,
// with errno as the call left it.
class AcceleratorDeviceApi {
 public:
  virtual ~AcceleratorDeviceApi() = default;

  virtual int open(const char* path, int flags);
  virtual int ioctl(int fd, unsigned long request, void* argument);
  virtual ssize_t read(int fd, void* buffer, size_t length);
  virtual int close(int fd);
};

}  // namespace Quarn::Posix
