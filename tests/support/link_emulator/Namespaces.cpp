/*
 * Builds the two ends of the emulated link out of Linux network namespaces and TUN devices, and
 * reads back what the kernel reports about them. Each call acts on the namespace the calling
 * thread is in at that moment, so the order of entering namespaces and making devices decides
 * where things end up. makeLinkEnd() opens a device and hands it to configure(), which runs the
 * interface settings one after the other. Failures come back as a return value plus a text that
 * names the step and, for system calls, the errno message.
 */
#include "Namespaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace Quarn::LinkEmulator {

namespace {

// Both link ends get this MTU; it has to stay within kMaxPacketBytes, the room a packet is read
// into.
constexpr int kMtu = 1500;
// Packets the kernel may hold for the forwarder before it drops them: well
// above a window's burst at 500 Mbit/s, so that only the emulator's queue drops.
constexpr uint32_t kTransmitQueue = 20000;

// Reads errno, so it has to run before any cleanup call, such as close(), that could overwrite it.
std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// One interface ioctl on `name` through `fd`.
bool interfaceCall(int fd, unsigned long request, ifreq& settings, const char* what,
                   std::string& error) {
  if (ioctl(fd, request, &settings) == 0) return true;
  error = systemError(std::string(what) + " of " + settings.ifr_name);
  return false;
}

// Serves the address, the peer address and the netmask alike: the request selects which one is
// set, and all of them travel in the same union of ifreq. The zeroed struct and the copy of at
// most IFNAMSIZ - 1 bytes keep the name terminated.
bool setAddress(int fd, const std::string& name, unsigned long request, const std::string& text,
                const char* what, std::string& error) {
  ifreq settings{};
  std::strncpy(settings.ifr_name, name.c_str(), IFNAMSIZ - 1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
    error = "not an IPv4 address: " + text;
    return false;
  }
  std::memcpy(&settings.ifr_addr, &address, sizeof address);
  return interfaceCall(fd, request, settings, what, error);
}

bool bringUp(int fd, const std::string& name, std::string& error) {
  ifreq settings{};
  std::strncpy(settings.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // The flags are read first because the later call replaces the whole set; writing IFF_UP alone
  // would clear the others.
  if (!interfaceCall(fd, SIOCGIFFLAGS, settings, "reading the flags", error)) return false;
  settings.ifr_flags = static_cast<short>(settings.ifr_flags | IFF_UP | IFF_RUNNING);
  return interfaceCall(fd, SIOCSIFFLAGS, settings, "bringing up", error);
}

// The transmit queue's length through netlink (the ioctl for it is refused in a user namespace).
bool setTransmitQueue(const std::string& name, uint32_t packets, std::string& error) {
  // The message is sent as one block of memory: header, link record, then a single attribute with
  // its 4-byte value. RTA_LENGTH counts the attribute's own header too, so rta_len is 8.
  struct {
    nlmsghdr header;
    ifinfomsg link;
    rtattr attribute;
    uint32_t length;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_NEWLINK;
  // With NLM_F_ACK the kernel answers success as well, as an NLMSG_ERROR message whose error is 0.
  // Without it recv() would wait for an answer that does not come.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  request.link.ifi_family = AF_UNSPEC;
  request.link.ifi_index = static_cast<int>(if_nametoindex(name.c_str()));
  request.attribute.rta_type = IFLA_TXQLEN;
  request.attribute.rta_len = RTA_LENGTH(sizeof request.length);
  request.length = packets;
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    error = systemError("netlink socket");
    return false;
  }
  struct {
    nlmsghdr header;
    nlmsgerr answer;
  } reply{};
  const bool sent = send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request);
  const ssize_t got = sent ? recv(fd, &reply, sizeof reply, 0) : -1;
  close(fd);
  if (got >= static_cast<ssize_t>(sizeof reply) && reply.header.nlmsg_type == NLMSG_ERROR &&
      reply.answer.error == 0) {
    return true;
  }
  if (got >= static_cast<ssize_t>(sizeof reply) && reply.header.nlmsg_type == NLMSG_ERROR) {
    // Netlink reports errors as negative errno values; turning the sign lets systemError() name
    // the kernel's reason.
    errno = -reply.answer.error;
  }
  error = systemError("setting the transmit queue of " + name);
  return false;
}

bool configure(const std::string& name, const std::string& local, const std::string& peer,
               std::string& error) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = systemError("socket for interface settings");
    return false;
  }
  ifreq mtu{};
  std::strncpy(mtu.ifr_name, name.c_str(), IFNAMSIZ - 1);
  mtu.ifr_mtu = kMtu;
  // The chain stops at the first failure, whose text stays in error. The address comes before the
  // peer and the netmask, which modify an address that must already exist, and the device comes up
  // last, when all of its settings are in place.
  const bool ok =
      bringUp(fd, "lo", error) && interfaceCall(fd, SIOCSIFMTU, mtu, "setting the MTU", error) &&
      setTransmitQueue(name, kTransmitQueue, error) &&
      setAddress(fd, name, SIOCSIFADDR, local, "setting the address", error) &&
      setAddress(fd, name, SIOCSIFDSTADDR, peer, "setting the peer address", error) &&
      setAddress(fd, name, SIOCSIFNETMASK, "255.255.255.255", "setting the netmask", error) &&
      bringUp(fd, name, error);
  close(fd);
  return ok;
}

}  // namespace

// A failed listing also returns false, so a caller never takes an unknown namespace for a private
// one.
bool onlyLoopback(std::string& others) {
  others.clear();
  struct if_nameindex* names = if_nameindex();
  if (!names) {
    others = "(the interfaces cannot be listed)";
    return false;
  }
  // The array ends with an entry whose index is 0, not with a count.
  for (struct if_nameindex* entry = names; entry->if_index != 0; ++entry) {
    if (std::strcmp(entry->if_name, "lo") == 0) continue;
    others += (others.empty() ? "" : " ") + std::string(entry->if_name);
  }
  if_freenameindex(names);
  return others.empty();
}

// The caller owns the descriptor. It also keeps the namespace reachable: opened before
// makeNetworkNamespace(), it is the way back through enterNetworkNamespace().
int openNetworkNamespace(std::string& error) {
  const int fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (fd < 0) error = systemError("opening /proc/thread-self/ns/net");
  return fd;
}

bool enterNetworkNamespace(int fd, std::string& error) {
  if (setns(fd, CLONE_NEWNET) == 0) return true;
  error = systemError("entering a network namespace");
  return false;
}

bool makeNetworkNamespace(std::string& error) {
  if (unshare(CLONE_NEWNET) == 0) return true;
  error = systemError("making the server's network namespace");
  return false;
}

// The device belongs to the namespace the thread is in when /dev/net/tun is opened. It lives as
// long as the descriptor, so closing it on a failure also removes the half-configured device.
int makeLinkEnd(const std::string& name, const std::string& local, const std::string& peer,
                std::string& error) {
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = systemError("opening /dev/net/tun");
    return -1;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // Bare IP packets: no packet-information prefix, no offload header.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    error = systemError("making the TUN device " + name);
    close(fd);
    return -1;
  }
  if (!configure(name, local, peer, error)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeSysctl(const std::string& key, const std::string& value, std::string& error) {
  const std::string path = "/proc/sys/" + key;
  std::ofstream file(path);
  file << value << "\n";
  // The flush forces the write now, so that a value the kernel refuses shows in the stream's
  // state, as does a file that did not open.
  if (file.flush()) return true;
  error = "cannot write " + value + " to " + path;
  return false;
}

uint64_t transmitDrops(const std::string& name) {
  // Lines "  name: rx_bytes rx_packets rx_errs rx_drop ... tx_bytes tx_packets tx_errs tx_drop
  // ...".
  std::ifstream file("/proc/thread-self/net/dev");
  std::string line;
  while (std::getline(file, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t start = line.find_first_not_of(' ');
    // The whole name up to the colon has to match, so tun1 does not match tun10.
    if (line.compare(start, colon - start, name) != 0) continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t values[12] = {};
    for (uint64_t& value : values) fields >> value;
    // Eight receive columns come first, so the fourth transmit column, tx_drop, is index 11. A
    // line with fewer numbers leaves the stream failed and gives 0.
    return fields ? values[11] : 0;
  }
  return 0;
}

bool tcpListening(uint16_t port) {
  // Lines "sl local_address rem_address st ...", the local address as HEX:PORTHEX; 0A is LISTEN.
  for (const char* path : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    std::ifstream file(path);
    std::string line;
    // The first line holds the column titles.
    std::getline(file, line);
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot;
      std::string local;
      std::string remote;
      std::string state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      // The port is hexadecimal: 0100007F:1F90 is port 8080. The last colon is taken as the
      // separator.
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) return true;
    }
  }
  return false;
}

}  // namespace Quarn::LinkEmulator
