// The machine side of the emulator: the refusal to run in a namespace that can
// reach anything, the TUN devices and their addresses, the second network
// namespace, the namespaces' sysctls, and what /proc tells of each namespace.
#pragma once

#include <cstdint>
#include <string>

namespace Quarn::LinkEmulator {

// False, with the names in `others`, when this network namespace has an
// interface other than lo: then it is not one of its own (the host's, say).
bool onlyLoopback(std::string& others);

// An open descriptor of this thread's network namespace (close-on-exec), or -1.
int openNetworkNamespace(std::string& error);
// Moves this (single-threaded) process into the namespace `fd`.
bool enterNetworkNamespace(int fd, std::string& error);
// Moves this process into a new, empty network namespace.
bool makeNetworkNamespace(std::string& error);

// Brings lo up, then makes the TUN device `name` (IFF_TUN, IFF_NO_PI, MTU 1500,
// a long transmit queue) with `local` and the point-to-point `peer` address, up.
// Its descriptor (non-blocking, close-on-exec), or -1 with `error`.
int makeLinkEnd(const std::string& name, const std::string& local, const std::string& peer,
                std::string& error);

// Writes `value` to /proc/sys/`key` (e.g. net/ipv4/tcp_wmem) of this namespace.
bool writeSysctl(const std::string& key, const std::string& value, std::string& error);

// The transmit drops the kernel counted on interface `name` of this namespace
// (packets it could not hand to the forwarder); 0 when it cannot be read.
uint64_t transmitDrops(const std::string& name);

// True when a TCP socket of this namespace listens on `port` (IPv4 or IPv6).
bool tcpListening(uint16_t port);

}  // namespace Quarn::LinkEmulator
