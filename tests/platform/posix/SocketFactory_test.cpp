/*
 * Checks that the factory's products are set up with the address and port given, and that it can
 * describe the network interface used to reach a host. Sockets made from addresses start closed
 * and need open(), while one made from an accepted descriptor is connected from the start. The
 * interface lookup goes through the factory's own name resolver, which the last test replaces to
 * make resolving fail.
 */
#include "platform/posix/SocketFactory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include "platform/posix/NameResolver.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/LoopbackPeer.h"

namespace Quarn {
namespace {

TEST(SocketFactoryIntegrationTest, MakesUnopenedSocketsAndResolvers) {
  Testing::ScopedCaptureLogger logger;
  SocketFactory factory;
  auto addresses = ResolvedAddresses::fromNumeric({"127.0.0.1"});

  // Nothing has to listen on 8080, because creating a socket does not connect it.
  auto tcp = factory.createSocket(addresses, 8080, 3, 4294967295u, 4294967295u);
  ASSERT_TRUE(tcp);
  EXPECT_FALSE(tcp->isOpen());
  EXPECT_EQ(tcp->port(), 8080);
  EXPECT_EQ(tcp->destinationAddress(), "127.0.0.1");

  auto udp = factory.createUdpSocket(addresses, 8081, 3);
  ASSERT_TRUE(udp);
  EXPECT_FALSE(udp->isOpen());
  EXPECT_EQ(udp->port(), 8081);

  auto resolver = factory.createNameResolver();
  ASSERT_TRUE(resolver);
  EXPECT_FALSE(resolver->isIpv4Only());
  EXPECT_TRUE(resolver->resolve("127.0.0.1"));

  Testing::LoopbackPeer listener("127.0.0.1", SOCK_STREAM);
  auto client = factory.createSocket(addresses, listener.port(), 3, 4294967295u, 4294967295u);
  // The connect succeeds before accept() is called, since the kernel finishes the handshake for a
  // listening port.
  ASSERT_TRUE(client->open().ok);
  int accepted = listener.accept();
  ASSERT_GE(accepted, 0);
  auto adopted = factory.createSocketFromFd(accepted);
  EXPECT_TRUE(adopted->isConnected());
  EXPECT_EQ(adopted->write(std::string("HI"), OnEagain::Fail).bytes, 2);
  char buffer[4];
  EXPECT_EQ(client->read(buffer, sizeof(buffer), OnEagain::Fail, TransferFlagsUse::Off).bytes, 2);
  adopted->close();
  EXPECT_EQ(::fcntl(accepted, F_GETFD), -1);  // the adopted descriptor is the socket's to close
}

TEST(SocketFactoryIntegrationTest, InterfaceOfTheRouteToAHost) {
  SocketFactory factory;
  // Needs a machine with IPv6 on its loopback interface, and one that names it "lo". Loopback has
  // no hardware address, hence the zeros.
  for (const char* host : {"127.0.0.1", "::1"}) {
    InterfaceInfo info = factory.getInterfaceInfo(host, 9);
    EXPECT_EQ(info.address, host);
    EXPECT_EQ(info.interfaceName, "lo");
    EXPECT_EQ(info.macAddress, "00:00:00:00:00:00");
  }
}

class UnresolvingFactory : public SocketFactory {
 public:
  class Resolver : public Posix::NameResolver {
   public:
    // Fails each lookup on the spot, so the test neither asks a name server nor depends on the
    // network.
    int getAddrInfo(const char*, const char*, const addrinfo*, addrinfo**) override {
      return EAI_NONAME;
    }
  };
  // The override takes effect because getInterfaceInfo() obtains its resolver through this virtual
  // method.
  std::shared_ptr<INameResolver> createNameResolver() override {
    return std::make_shared<Resolver>();
  }
};

TEST(SocketFactoryIntegrationTest, UnresolvableHostGivesAnEmptyRecord) {
  Testing::ScopedCaptureLogger logger;
  UnresolvingFactory factory;
  InterfaceInfo info = factory.getInterfaceInfo("nowhere.test", 9);
  EXPECT_EQ(info.address, "");
  EXPECT_EQ(info.interfaceName, "");
  EXPECT_EQ(info.macAddress, "");
  // Nothing was asked of a socket, so nothing is an error.
  for (const auto& line : logger->lines()) EXPECT_NE(line.level, LogError) << line.message;
}

}  // namespace
}  // namespace Quarn
