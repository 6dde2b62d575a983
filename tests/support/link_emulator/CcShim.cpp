// libtachymark-cc-shim.so: preloaded (LD_PRELOAD) into the commands the link
// emulator runs, it sets the congestion control named by TACHYMARK_LINK_CC on
// every TCP socket that socket() makes; sockets a listener accepts inherit it.
// A network namespace of a user namespace cannot change the default, but each
// socket may choose. Plain C calls only, so that it loads into any program.
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

namespace {

using SocketCall = int (*)(int, int, int);

SocketCall realSocket() {
  static SocketCall real = nullptr;
  SocketCall found = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
  if (!found) {
    found = reinterpret_cast<SocketCall>(dlsym(RTLD_NEXT, "socket"));
    __atomic_store_n(&real, found, __ATOMIC_RELEASE);
  }
  return found;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int socket(int domain, int type, int protocol) {
  const SocketCall real = realSocket();
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  const int fd = real(domain, type, protocol);
  const int kind = type & 0xf;  // without SOCK_NONBLOCK and SOCK_CLOEXEC
  if (fd >= 0 && (domain == AF_INET || domain == AF_INET6) && kind == SOCK_STREAM &&
      (protocol == 0 || protocol == IPPROTO_TCP)) {
    const char* name = getenv("TACHYMARK_LINK_CC");
    if (name && *name) {
      // A refusal leaves the socket as it was; the emulator checked the name at start.
      const int saved = errno;
      setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, static_cast<socklen_t>(strlen(name)));
      errno = saved;
    }
  }
  return fd;
}
