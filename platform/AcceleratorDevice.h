// The character device of the optional kernel accelerator module, as the calls
// that reach it: the seam that lets tests stand in for the module. The POSIX
// implementation lives in posix/; main makes it with the other system
// services.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarn {

// Each operation is one call on the device and returns the call's result, with
// errno as the call left it. Used on one stage's connection thread at a time
// (the suite probes the device once on the thread that makes it).
class IAcceleratorDevice {
 public:
  virtual ~IAcceleratorDevice() = default;

  // Opens the device file `path` with the open flags `flags`: a descriptor, or
  // -1 (absent device included).
  virtual int open(const char* path, int flags) = 0;
  // One device request with its argument record: the request's result, or -1.
  virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
  // Reads at most `length` bytes: the count read, 0 at the end, or -1.
  virtual int64_t read(int fd, void* buffer, size_t length) = 0;
  virtual int close(int fd) = 0;
};

}  // namespace Quarn
