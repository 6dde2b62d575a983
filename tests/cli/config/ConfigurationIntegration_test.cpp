// The configuration download over libcurl against the local HTTPS test server
// (127.0.0.1 only), with the test CA given as the ca-certificate option would.
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "cli/config/Configuration.h"
#include "cli/system/SystemInfo.h"
#include "engine/suite/EngineContext.h"
#include "platform/Url.h"
#include "platform/http/CurlRequestFactory.h"
#include "platform/http/EventHandler.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/HttpTestServer.h"
#include "support/platform/Prerequisites.h"

namespace Quarn::Tachymark {
namespace {

using Testing::HttpTestServer;

// The server is shared by the suite, while each test gets a new working directory, request
// factory, configuration and engine.
class ConfigurationIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // libcurl reads these variables, and "*" exempts every host, so a proxy set in the environment
    // cannot take the loopback requests.
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
    // If the server cannot start, the pointer stays null and SetUp checks it after the
    // prerequisites.
    if (HttpTestServer::canStart())
      server_ = new HttpTestServer({"--routes", TACHYMARK_TEST_DATA_DIR "/config_routes.py"});
  }
  static void TearDownTestSuite() {
    delete server_;
    // Reset so that a repeated run of the suite in the same process does not find a dangling
    // pointer.
    server_ = nullptr;
  }

  void SetUp() override {
    TACHYMARK_REQUIRE(kPython3);
    TACHYMARK_REQUIRE(kOpenssl);
    ASSERT_NE(server_, nullptr);
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/tachymark-config-it-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    // With a null buffer getcwd allocates the result, so it is copied into the string and then
    // freed.
    char* previous = getcwd(nullptr, 0);
    previous_ = previous;
    std::free(previous);
    // No "settings.json" here: a failed download has nothing to fall back on.
    ASSERT_EQ(chdir(directory_.c_str()), 0);

    auto config = std::make_shared<Http::ClientConfig>(
        Http::ClientIdentity{"tachymark", "cli", "linux", "x86_64", "1.1.1.28-1.test"});
    config->setCaCertificatePath(server_->caPath());
    factory_ = std::make_shared<Http::CurlRequestFactory>(
        config, std::make_shared<Posix::ThreadFactory>(), [] { return std::string(); });
  }
  void TearDown() override {
    if (previous_.empty()) return;  // SetUp ended before it changed directory
    ASSERT_EQ(chdir(previous_.c_str()), 0);
    // rmdir removes only an empty directory, so a test that leaves files here would leave the
    // directory behind too.
    rmdir(directory_.c_str());
  }

  // The url goes in and out: after a fallback it holds the local file's name. Reporting an
  // interactive run keeps the start-up pause out of these tests.
  bool load(std::string& url) {
    ConfigFetcher::Environment environment{std::make_shared<Posix::SystemClock>(),
                                           [] { return true; },
                                           std::make_shared<Posix::ThreadFactory>()};
    ConfigFetcher fetcher(factory_, environment);
    return loadConfiguration(fetcher, url, appConfig_, engine_);
  }

  static HttpTestServer* server_;
  std::string directory_;
  std::string previous_;
  std::shared_ptr<Http::IFactory> factory_;
  AppConfiguration appConfig_;
  EngineContext engine_{nullptr, nullptr, nullptr};
  Testing::ScopedCaptureLogger logger_;
};

HttpTestServer* ConfigurationIntegrationTest::server_ = nullptr;

TEST_F(ConfigurationIntegrationTest, DecoratedDownloadOverHttps) {
  Config::Server byId;
  byId.id = 11;
  const MachineIdentity machine{"Linux 6.1.0 #1 SMP x86_64", "loopback-host", "d3v1c3"};
  std::string url = decorateConfigUrl(server_->httpsUrl("/config/document/0"), byId, machine);
  ASSERT_TRUE(load(url)) << url;
  EXPECT_EQ(appConfig_.ispName, "Loopback ISP");
  ASSERT_EQ(engine_.getServers().size(), 1u);
  EXPECT_EQ(engine_.getServers()[0].id, 11);
  EXPECT_TRUE(logger_->contains("configuration content:"));

  // The service saw the machine's query.
  Posix::ThreadFactory threads;
  // Asks the server, through the same factory, which requests it has recorded. The single entry
  // expected is the download; this control request is not part of the count.
  auto handler = std::make_shared<Http::EventHandler>(threads);
  auto request = factory_->createRequest(handler, 10000);
  ASSERT_TRUE(request->setUrl(server_->httpsUrl("/_control/requests")));
  ASSERT_TRUE(request->start());
  const auto& recorded = handler->waitForResponse()->bodyTree();
  ASSERT_EQ(recorded.get_child("requests").size(), 1u);
  const auto& query = recorded.get_child("requests").front().second.get_child("query");
  EXPECT_EQ(query.get<std::string>("deviceId"), "d3v1c3");
  EXPECT_EQ(query.get<std::string>("serverid"), "11");
  // The query value was encoded once, so the server's decoding gives back the plain text with its
  // spaces and "#".
  EXPECT_EQ(query.get<std::string>("uname"), machine.platformText);
  const auto hid = CLI::hardwareId(machine.hostName);
  EXPECT_EQ(query.get<std::string>("hid"), encodeUrlComponent(hid.first));  // decoded once
  EXPECT_EQ(query.get<std::string>("sid"), hid.second);
}

TEST_F(ConfigurationIntegrationTest, DocumentOfExactlyTheCapIsAccepted) {
  // 204800 bytes is the limit itself, so the comparison with the cap has to be inclusive.
  std::string url = server_->httpsUrl("/config/document/204800");
  EXPECT_TRUE(load(url));
  EXPECT_EQ(appConfig_.ispName, "Loopback ISP");
}

TEST_F(ConfigurationIntegrationTest, LongerDocumentIsCutOffAndFallsBack) {
  // One byte over the cap.
  std::string url = server_->httpsUrl("/config/document/204801");
  EXPECT_FALSE(load(url));
  // The name has changed although the load failed: the fallback was tried, and the empty directory
  // had no such file.
  EXPECT_EQ(url, "settings.json");
  EXPECT_TRUE(engine_.getServers().empty());
  // libcurl's write error (23) ends the transfer; its body is empty.
  EXPECT_TRUE(logger_->contains("(UnknownException)"));
  EXPECT_TRUE(logger_->contains("ConfigurationError - Could not retrieve or read configuration"));
}

}  // namespace
}  // namespace Quarn::Tachymark
