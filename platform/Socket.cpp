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

IoResult ISocket::read(std::vector<uint8_t>& buffer, OnEagain tolerateEagain,
                       TransferFlagsUse useTransferFlags) {
  return read(buffer.data(), buffer.size(), tolerateEagain, useTransferFlags);
}

IoResult ISocket::write(const std::string& text, OnEagain tolerateEagain) {
  return write(text.data(), text.size(), tolerateEagain, TransferFlagsUse::Off);
}

IoResult ISocket::write(const std::vector<uint8_t>& data, OnEagain tolerateEagain) {
  return write(data.data(), data.size(), tolerateEagain, TransferFlagsUse::Off);
}

}  // namespace Quarn
