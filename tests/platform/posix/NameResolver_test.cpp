/*
 * Tests host name look-up and the address list it yields. A resolver passes hints to
 * getAddrInfo(), logs the list it gets and hands it over standing on its first entry, or returns
 * nothing and keeps the reason in lastError(). The list is a cursor: next() moves it forward,
 * reset() takes it back, and several threads may share it. ScriptedResolver replaces the system
 * call where a test needs a certain failure or wants to see the hints.
 */
#include "platform/posix/NameResolver.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "support/platform/CaptureLogger.h"

namespace Quarn {
namespace {

// Collects from the current entry to the end, then resets, so callers find the list on its first
// entry whatever the position was before.
std::vector<std::string> texts(ResolvedAddresses& addresses) {
  std::vector<std::string> all;
  for (const addrinfo* entry = addresses.current(); entry; entry = addresses.next()) {
    all.push_back(addresses.currentAddressText().text);
  }
  addresses.reset();
  return all;
}

// Answers every look-up with a fixed result, recording the hints it was given.
class ScriptedResolver : public Posix::NameResolver {
 public:
  int getAddrInfo(const char* node, const char* service, const addrinfo* hints,
                  addrinfo** result) override {
    seenFlags = hints->ai_flags;
    seenFamily = hints->ai_family;
    seenSocktype = hints->ai_socktype;
    seenProtocol = hints->ai_protocol;
    // An answer of 0 goes on to the real look-up, so a successful case still yields a genuine
    // list.
    if (answer == 0) return INameResolver::getAddrInfo(node, service, hints, result);
    // Set just before returning, as the resolver reads errno when the answer is EAI_SYSTEM.
    errno = errnoValue;
    return answer;
  }
  int answer = 0;
  int errnoValue = 0;
  // None of the hints is -1, so an unchanged value shows that no look-up took place; 0 would not
  // do, as AF_UNSPEC is 0.
  int seenFlags = -1, seenFamily = -1, seenSocktype = -1, seenProtocol = -1;
};

TEST(NameResolverTest, ResolvesNumericHostsAndLocalhost) {
  struct Case {
    const char* host;
    std::string first;
  };
  for (const Case& c :
       {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "::1"}, Case{"localhost", ""}}) {
    SCOPED_TRACE(c.host);
    Testing::ScopedCaptureLogger logger;
    Posix::NameResolver resolver;
    auto addresses = resolver.resolve(c.host);
    ASSERT_TRUE(addresses);
    std::vector<std::string> all = texts(*addresses);
    ASSERT_FALSE(all.empty());
    if (!c.first.empty()) {
      // Exactly one entry: without the stream socket type in the hints, getaddrinfo may list the
      // same address once for each type.
      EXPECT_EQ(all, std::vector<std::string>{c.first});
    } else {
      // Which loopback addresses "localhost" has, and in what order, depends on the machine, so
      // each entry is only checked to be one of the two.
      for (const std::string& text : all) EXPECT_TRUE(text == "127.0.0.1" || text == "::1") << text;
    }
    EXPECT_FALSE(resolver.lastError().isError());
    // The list was logged and the iterator stands on its first entry again.
    EXPECT_TRUE(logger->contains("Resolved address 1: " + all[0]));
    EXPECT_EQ(addresses->currentAddressText().text, all[0]);
    EXPECT_EQ(addresses->current()->ai_socktype, SOCK_STREAM);
  }
}

TEST(NameResolverTest, Ipv4OnlyRefusesAnIpv6Address) {
  Testing::ScopedCaptureLogger logger;
  Posix::NameResolver resolver;
  EXPECT_FALSE(resolver.isIpv4Only());
  resolver.setIpv4Only(true);
  EXPECT_TRUE(resolver.isIpv4Only());
  EXPECT_FALSE(resolver.resolve("::1"));
  const Error& error = resolver.lastError();
  // The system decides how it reports an address of the wrong family, so both the look-up code 26
  // and the errno code 25 are accepted.
  EXPECT_TRUE(error.code() == 26u || error.code() == 25u) << error.code();
  EXPECT_TRUE(logger->contains("Disabling AAAA DNS records"));
  EXPECT_TRUE(logger->contains("Failed to resolve host ::1: "));
}

TEST(NameResolverTest, HintsAskForTcpAddressesOfTheWantedFamily) {
  ScriptedResolver resolver;
  ASSERT_TRUE(resolver.resolve("localhost"));
  EXPECT_EQ(resolver.seenFlags, AI_ALL | AI_ADDRCONFIG);
  EXPECT_EQ(resolver.seenFlags, 0x30);
  // A numeric address is taken as it is: AI_ADDRCONFIG would refuse 127.0.0.1
  // on a host whose only addresses are loopback ones.
  for (const char* numeric : {"127.0.0.1", "::1"}) {
    ASSERT_TRUE(resolver.resolve(numeric));
    EXPECT_EQ(resolver.seenFlags, AI_NUMERICHOST) << numeric;
  }
  // Still the hints of the "::1" look-up, which shows that numeric hosts keep the stream and TCP
  // hints and leave the family open.
  EXPECT_EQ(resolver.seenFamily, AF_UNSPEC);
  EXPECT_EQ(resolver.seenSocktype, SOCK_STREAM);
  EXPECT_EQ(resolver.seenProtocol, IPPROTO_TCP);
  resolver.setIpv4Only(true);
  resolver.resolve("127.0.0.1");
  EXPECT_EQ(resolver.seenFamily, AF_INET);
}

// Look-up failures use code 26 with the EAI value as sub-code. EAI_SYSTEM only says that errno
// holds the reason, so it becomes code 25 with that errno and its text.
TEST(NameResolverTest, FailedLookups) {
  struct Case {
    int answer;
    int errnoValue;
    uint32_t code;
    uint32_t subCode;
    std::string message;
  };
  const Case cases[] = {
      {EAI_NONAME, 0, 26, static_cast<uint32_t>(EAI_NONAME), gai_strerror(EAI_NONAME)},
      {EAI_AGAIN, 0, 26, static_cast<uint32_t>(EAI_AGAIN), gai_strerror(EAI_AGAIN)},
      {EAI_SYSTEM, ENOMEM, 25, ENOMEM, "Cannot allocate memory"},
  };
  for (const Case& c : cases) {
    Testing::ScopedCaptureLogger logger;
    ScriptedResolver resolver;
    resolver.answer = c.answer;
    resolver.errnoValue = c.errnoValue;
    EXPECT_FALSE(resolver.resolve("server.test"));
    EXPECT_EQ(resolver.lastError().code(), c.code);
    EXPECT_EQ(resolver.lastError().subCode(), c.subCode);
    EXPECT_EQ(resolver.lastError().message(), c.message);
    // The log shows the sub-code as a signed number. With glibc EAI_NONAME is -2, which would
    // otherwise appear as 4294967294.
    EXPECT_TRUE(logger->contains("Failed to resolve host server.test: : [" +
                                 std::to_string(static_cast<int>(c.subCode)) + "] " + c.message));
  }
}

// lastError() is not cleared by a later success, so callers have to judge a look-up by the
// returned list and ask for the error only when there is none.
TEST(NameResolverTest, ASuccessKeepsTheLastError) {
  ScriptedResolver resolver;
  resolver.answer = EAI_AGAIN;
  EXPECT_FALSE(resolver.resolve("server.test"));
  resolver.answer = 0;
  EXPECT_TRUE(resolver.resolve("127.0.0.1"));
  EXPECT_EQ(resolver.lastError().subCode(), static_cast<uint32_t>(EAI_AGAIN));
}

TEST(ResolvedAddressesTest, WalksOnceUntilReset) {
  Testing::ScopedCaptureLogger logger;
  // The text that is no address is dropped without failing the others, and the rest keep their
  // order.
  auto addresses = ResolvedAddresses::fromNumeric({"127.0.0.1", "not numeric", "::1", "192.0.2.7"});
  EXPECT_FALSE(addresses->exhausted());
  EXPECT_EQ(addresses->currentAddressText().text, "127.0.0.1");
  ASSERT_TRUE(addresses->next());
  EXPECT_EQ(addresses->currentAddressText().text, "::1");
  sockaddr_storage six = addresses->currentSockaddr(443);
  EXPECT_EQ(six.ss_family, AF_INET6);
  // The port is given in host order and stored in network order, hence the conversion before
  // comparing.
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(&six)->sin6_port), 443);
  ASSERT_TRUE(addresses->next());
  EXPECT_EQ(addresses->currentAddressText().text, "192.0.2.7");
  EXPECT_EQ(addresses->next(), nullptr);
  EXPECT_TRUE(addresses->exhausted());
  // Going past the end again is harmless: the list stays exhausted until reset().
  EXPECT_EQ(addresses->next(), nullptr);
  EXPECT_EQ(addresses->current(), nullptr);

  TextResult none = addresses->currentAddressText();
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error.code(), 14u);
  EXPECT_EQ(none.error.message(), "No address available");
  // With no current address the result is all zero bytes, even though a port was given, so its
  // family is AF_UNSPEC.
  sockaddr_storage zero = addresses->currentSockaddr(80);
  const sockaddr_storage empty{};
  EXPECT_EQ(std::memcmp(&zero, &empty, sizeof(zero)), 0);
  EXPECT_TRUE(logger->contains("No current address."));

  addresses->reset();
  EXPECT_FALSE(addresses->exhausted());
  EXPECT_EQ(addresses->currentAddressText().text, "127.0.0.1");
  sockaddr_storage four = addresses->currentSockaddr(8080);
  EXPECT_EQ(four.ss_family, AF_INET);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&four)->sin_port), 8080);
  EXPECT_EQ(ntohl(reinterpret_cast<sockaddr_in*>(&four)->sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST(ResolvedAddressesTest, EmptyList) {
  auto addresses = ResolvedAddresses::fromNumeric({});
  EXPECT_TRUE(addresses->exhausted());
  EXPECT_EQ(addresses->current(), nullptr);
  EXPECT_EQ(addresses->next(), nullptr);
  // Resetting an empty list leaves it exhausted, as there is no first entry to return to.
  addresses->reset();
  EXPECT_TRUE(addresses->exhausted());
}

TEST(ResolvedAddressesTest, LogsFromTheCurrentEntryThenResets) {
  Testing::ScopedCaptureLogger logger;
  auto addresses = ResolvedAddresses::fromNumeric({"127.0.0.1", "::1"});
  addresses->next();
  // Numbering starts at 1 from the current entry, not from the head of the list: "::1" is second
  // in the list but logged as address 1. The position is then lost, because logging ends with a
  // reset.
  addresses->logAddresses();
  auto lines = logger->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Resolved address 1: ::1");
  EXPECT_EQ(lines[0].level, LogInfo);
  EXPECT_EQ(addresses->currentAddressText().text, "127.0.0.1");
}

TEST(ResolvedAddressesIntegrationTest, ConcurrentAdvancesTakeOneEntryEach) {
  std::vector<std::string> numeric;
  for (int i = 1; i <= 200; ++i)
    numeric.push_back("10.0." + std::to_string(i / 100) + "." + std::to_string(i % 100));
  auto addresses = ResolvedAddresses::fromNumeric(numeric);
  // Sized before the threads start, so the references they hold stay valid. Each thread writes
  // only its own vector, and the vectors are read after the joins.
  std::vector<std::vector<const addrinfo*>> seen(4);
  std::vector<std::thread> threads;
  for (auto& mine : seen) {
    threads.emplace_back([&addresses, &mine] {
      while (const addrinfo* entry = addresses->next()) mine.push_back(entry);
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<const addrinfo*> distinct;
  for (const auto& mine : seen) distinct.insert(mine.begin(), mine.end());
  size_t total = 0;
  for (const auto& mine : seen) total += mine.size();
  // Both counts are needed: an entry given to two threads would raise the total but not the
  // distinct count, and a skipped one would lower both.
  EXPECT_EQ(total, 199u);  // every entry after the first, each handed out once
  EXPECT_EQ(distinct.size(), 199u);
  EXPECT_TRUE(addresses->exhausted());
}

TEST(ResolvedAddressesTest, AddressToText) {
  sockaddr_storage packet{};
  packet.ss_family = AF_PACKET;
  // A family that has no numeric host form has to fail with an error and an empty text rather than
  // return part of an address.
  TextResult failed = addressToText(reinterpret_cast<sockaddr*>(&packet), 20);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "");
  EXPECT_EQ(failed.error.code(), 26u);

  sockaddr_in6 scoped{};
  scoped.sin6_family = AF_INET6;
  scoped.sin6_addr.s6_addr[0] = 0xfe;
  scoped.sin6_addr.s6_addr[1] = 0x80;
  for (int i = 2; i < 16; ++i) scoped.sin6_addr.s6_addr[i] = 0xff;
  scoped.sin6_scope_id = 123456789;  // no such interface: the scope is written as a number
  // Longer than INET6_ADDRSTRLEN (46) once the scope is added.
  TextResult text = addressToText(reinterpret_cast<sockaddr*>(&scoped));
  ASSERT_TRUE(text.ok) << text.error.message();
  // 39 characters of address, the percent sign and nine digits make 49, so a buffer of
  // INET6_ADDRSTRLEN bytes would be too small for it.
  EXPECT_EQ(text.text, "fe80:ffff:ffff:ffff:ffff:ffff:ffff:ffff%123456789");
}

}  // namespace
}  // namespace Quarn
