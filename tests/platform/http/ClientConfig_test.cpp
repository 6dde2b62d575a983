/*
 * Checks how a client identity becomes the identifier and User-Agent strings, and how a
 * ClientConfig keeps its CA path and source binding. The binding is stored in libcurl's own
 * interface syntax, so the tests compare the finished string. Constructing a configuration also
 * initialises libcurl, which several configurations may do side by side.
 */
#include "platform/http/ClientConfig.h"

#include <gtest/gtest.h>

namespace Quarn::Http {
namespace {

ClientIdentity cliIdentity() {
  return ClientIdentity{"tachymark", "cli", "linux", "aarch64", "1.1.1.28-1.c732eb82cf"};
}

TEST(ClientIdentityTest, IdentifierSuffixAndUserAgent) {
  const ClientIdentity identity = cliIdentity();
  EXPECT_EQ(getAppIdentifier(identity), "tachymark-cli-linux-aarch64");
  EXPECT_EQ(getUserAgentSuffix(identity), " (tachymark-cli-linux-aarch64)");
  // Nothing after the closing parenthesis.
  EXPECT_EQ(getUserAgent(identity),
            "quarn-cli/1.1.1.28-1.c732eb82cf (tachymark-cli-linux-aarch64)");

  ClientConfig config(identity);
  EXPECT_EQ(config.getUserAgent(), getUserAgent(identity));
  EXPECT_EQ(config.getAppIdentifier(), "tachymark-cli-linux-aarch64");
}

TEST(ClientConfigTest, StartsEmptyAndInitialisesLibcurl) {
  ClientConfig config(cliIdentity());
  EXPECT_TRUE(config.isCurlInitialised());
  EXPECT_EQ(config.getInterfaceBinding(), "");
  EXPECT_EQ(config.getCaCertificatePath(), "");
  config.setCaCertificatePath("/tmp/ca.pem");
  EXPECT_EQ(config.getCaCertificatePath(), "/tmp/ca.pem");
}

TEST(ClientConfigTest, SourceBindingBecomesLibcurlInterfaceSyntax) {
  struct Case {
    SourceBinding binding;
    std::string expected;
  };
  // The prefix tells libcurl how to read the rest: eth0 as an interface gives if!eth0, an address
  // gives host! and the address. Kind 7 is unknown and yields an empty string even though a name
  // was given.
  const Case cases[] = {
      {SourceBinding(SourceBinding::kNone, ""), ""},
      {SourceBinding(SourceBinding::kInterface, "eth0"), "if!eth0"},
      {SourceBinding(SourceBinding::kAddress, "192.0.2.7"), "host!192.0.2.7"},
      {SourceBinding(SourceBinding::kAddress, "::1"), "host!::1"},
      {SourceBinding(7, "eth0"), ""},
  };
  ClientConfig config(cliIdentity());
  for (const auto& c : cases) {
    // Setting another binding first proves that none and unknown kinds clear the old value;
    // without it, a setter that ignored them would pass.
    config.setSourceBinding(SourceBinding(SourceBinding::kInterface, "previous"));
    config.setSourceBinding(c.binding);
    EXPECT_EQ(config.getInterfaceBinding(), c.expected) << "kind " << c.binding.kind;
  }
}

TEST(ClientConfigTest, SeveralConfigurationsShareTheGlobalState) {
  // libcurl counts its global initialisations; releasing one must leave the other usable.
  auto first = std::make_unique<ClientConfig>(cliIdentity());
  ClientConfig second(cliIdentity());
  first.reset();
  EXPECT_TRUE(second.isCurlInitialised());
}

}  // namespace
}  // namespace Quarn::Http
