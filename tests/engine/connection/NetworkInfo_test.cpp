/*
 * Checks that NetworkInfo carries the interface details through unchanged and accepts an external
 * address only as a bare numeric IPv4 or IPv6 text.
 */
#include "engine/connection/NetworkInfo.h"

#include <gtest/gtest.h>

namespace Quarn {
namespace {

TEST(NetworkInfoTest, DefaultAndFromInterface) {
  NetworkInfo empty;
  EXPECT_EQ(empty.getDeviceAddress(), "");
  EXPECT_EQ(empty.getInterfaceName(), "");
  EXPECT_EQ(empty.getMacAddress(), "");
  EXPECT_EQ(empty.getExternalAddress(), "");

  InterfaceInfo interface;
  interface.address = "192.168.1.20";
  interface.interfaceName = "tun0";
  interface.macAddress = "00:11:22:33:44:55";
  NetworkInfo info(interface, "203.0.113.7");
  EXPECT_EQ(info.getDeviceAddress(), "192.168.1.20");
  EXPECT_EQ(info.getInterfaceName(), "tun0");
  EXPECT_EQ(info.getMacAddress(), "00:11:22:33:44:55");
  EXPECT_EQ(info.getExternalAddress(), "203.0.113.7");
  // The interface name tun0 is the only hint of a VPN in this data.
  EXPECT_TRUE(isVpnInterface(info.interfaceInfo()));

  NetworkInfo copy = info;
  EXPECT_EQ(copy, info);
}

TEST(NetworkInfoTest, ExternalAddressMustBeNumeric) {
  const std::pair<const char*, bool> cases[] = {
      {"203.0.113.7", true},
      {"0.0.0.0", true},
      {"2001:db8::1", true},
      {"::1", true},
      {"::ffff:192.0.2.1", true},
      {"", false},
      {"example.com", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4 ", false},
      {" 1.2.3.4", false},
      {"1.2.3.4:80", false},
      {"2001:db8::1/64", false},
      {"fe80::1%eth0", false},
      {"1.2.3.4\n\x1b[31m", false},
      {"YOURIP", false},
  };
  for (const auto& c : cases) {
    // A new object for each case, so an accepted address cannot show up in the next one.
    NetworkInfo info;
    EXPECT_EQ(info.setExternalAddress(c.first), c.second) << c.first;
    EXPECT_EQ(info.getExternalAddress(), c.second ? c.first : "") << c.first;
  }
  NetworkInfo info;
  info.setExternalAddress("198.51.100.1");
  // The length 14 covers the 12 address characters, the NUL and the x. A check that stopped at the
  // NUL would accept this text.
  EXPECT_FALSE(info.setExternalAddress(std::string("198.51.100.2\0x", 14)));
  // A rejected text clears the address set before instead of keeping it.
  EXPECT_EQ(info.getExternalAddress(), "");
}

}  // namespace
}  // namespace Quarn
