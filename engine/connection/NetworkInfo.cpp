/*
 * Keeps the client's local interface texts beside the address the server reported, which is stored
 * only after isNumericAddress accepts it.
 */
#include "engine/connection/NetworkInfo.h"

#include "platform/NameResolver.h"

namespace Quarn {

NetworkInfo::NetworkInfo(const InterfaceInfo& interfaceInfo, const std::string& externalAddress) {
  setInterfaceInfo(interfaceInfo);
  // The result is not needed: a rejected text just leaves the address empty.
  setExternalAddress(externalAddress);
}

void NetworkInfo::setInterfaceInfo(const InterfaceInfo& interfaceInfo) {
  deviceAddress_ = interfaceInfo.address;
  interfaceName_ = interfaceInfo.interfaceName;
  macAddress_ = interfaceInfo.macAddress;
}

bool NetworkInfo::setExternalAddress(const std::string& address) {
  if (!isNumericAddress(address)) {
    // Drops an earlier accepted address too, so a stale one does not stand in for a rejected
    // reply.
    externalAddress_.clear();
    return false;
  }
  externalAddress_ = address;
  return true;
}

InterfaceInfo NetworkInfo::interfaceInfo() const {
  InterfaceInfo info;
  info.address = deviceAddress_;
  info.interfaceName = interfaceName_;
  info.macAddress = macAddress_;
  return info;
}

bool NetworkInfo::operator==(const NetworkInfo& other) const {
  return deviceAddress_ == other.deviceAddress_ && interfaceName_ == other.interfaceName_ &&
         macAddress_ == other.macAddress_ && externalAddress_ == other.externalAddress_;
}

}  // namespace Quarn
