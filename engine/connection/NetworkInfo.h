// How the client reaches a test server: the local end of a test connection and the
// address under which the server sees the client.
#pragma once

#include <string>

#include "platform/Socket.h"

namespace Quarn {

// A plain value.
class NetworkInfo {
 public:
  NetworkInfo() = default;
  // The three interface texts of a connected socket, and the address the server
  // reported (kept only when it is a numeric IPv4 or IPv6 address).
  explicit NetworkInfo(const InterfaceInfo& interfaceInfo,
                       const std::string& externalAddress = std::string());

  // The local numeric address of the connection.
  const std::string& getDeviceAddress() const { return deviceAddress_; }
  // The local network interface that carries it.
  const std::string& getInterfaceName() const { return interfaceName_; }
  const std::string& getMacAddress() const { return macAddress_; }
  // The client's address as the test server reported it; empty when it reported none.
  const std::string& getExternalAddress() const { return externalAddress_; }

  void setInterfaceInfo(const InterfaceInfo& interfaceInfo);
  // Stores the text when it is a numeric IPv4 or IPv6 address and returns true;
  // anything else (a name, a longer reply, control characters) leaves the external
  // address empty and returns false, since the text comes from the server.
  bool setExternalAddress(const std::string& address);

  // The three interface texts as an InterfaceInfo (for isVpnInterface).
  InterfaceInfo interfaceInfo() const;

  bool operator==(const NetworkInfo& other) const;
  bool operator!=(const NetworkInfo& other) const { return !(*this == other); }

 private:
  std::string deviceAddress_;
  std::string interfaceName_;
  std::string macAddress_;
  std::string externalAddress_;
};

}  // namespace Quarn
