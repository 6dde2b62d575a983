/*
 * Classifies interfaces by name and forwards the container forms of read and write to the pointer
 * forms that each socket implements.
 */
#include "platform/Socket.h"

namespace Quarn {

bool isVpnInterface(const InterfaceInfo& info) {
  static const char* const markers[] = {"tun", "ppp", "tap", "ipsec"};
  for (const char* marker : markers) {
    // Matches anywhere in the name, so "utun3" counts through "tun".
    if (info.interfaceName.find(marker) != std::string::npos) return true;
  }
  return false;
}

IoResult ISocket::read(std::vector<uint8_t>& buffer, bool tolerateEagain, bool useTransferFlags) {
  return read(buffer.data(), buffer.size(), tolerateEagain, useTransferFlags);
}

IoResult ISocket::write(const std::string& text, bool tolerateEagain) {
  // Passing false leaves the msgmore flag unapplied.
  return write(text.data(), text.size(), tolerateEagain, false);
}

IoResult ISocket::write(const std::vector<uint8_t>& data, bool tolerateEagain) {
  return write(data.data(), data.size(), tolerateEagain, false);
}

}  // namespace Quarn
