#include "platform/posix/AcceleratorDeviceApi.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Quarn::Posix {

int AcceleratorDeviceApi::open(const char* path, int flags) { return ::open(path, flags); }

int AcceleratorDeviceApi::ioctl(int fd, unsigned long request, void* argument) {
  return ::ioctl(fd, request, argument);
}

int64_t AcceleratorDeviceApi::read(int fd, void* buffer, size_t length) {
  return ::read(fd, buffer, length);
}

int AcceleratorDeviceApi::close(int fd) { return ::close(fd); }

}  // namespace Quarn::Posix
