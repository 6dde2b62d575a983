// The result upload over libcurl against the stand-in result service on the
// local HTTPS test server (127.0.0.1 only): what the service receives, what
// each kind of reply leads to, redirects and certificate checks.
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/upload/ResultSaver.h"
#include "platform/http/CurlRequestFactory.h"
#include "platform/http/EventHandler.h"
#include "platform/posix/Threads.h"
#include "support/cli/ResultUploadFixture.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/HttpTestServer.h"
#include "support/platform/Prerequisites.h"

namespace Quarn::Tachymark {
namespace {

using boost::property_tree::ptree;
using Testing::HttpTestServer;
using Testing::SavedResultListener;

// Handed to the client configuration of each factory that makeFactory builds.
const Http::ClientIdentity kIdentity{"tachymark", "cli", "linux", "x86_64", "1.1.1.28-1.test"};
// What the stand-in service answers on /result/save (tests/support/result_routes.py).
const char* const kSavedGuid = "7c1e9a52-3f4d-4b8e-9a21-5d0c6e8f1a37";
// The listener records "<id> <share URL>" as one string, so the tests join this to the id with a
// blank before comparing.
const char* const kShareUrl =
    "https://share.tachymark.test/result/7c1e9a52-3f4d-4b8e-9a21-5d0c6e8f1a37";

// The CA path decides which servers the requests accept: the fixture passes the test server's own
// CA, and the certificate test passes an empty path to do without it.
std::shared_ptr<Http::IFactory> makeFactory(const std::string& caPath) {
  auto config = std::make_shared<Http::ClientConfig>(kIdentity);
  config->setCaCertificatePath(caPath);
  return std::make_shared<Http::CurlRequestFactory>(
      config, std::make_shared<Posix::ThreadFactory>(), [] { return std::string(); });
}

// One server process serves the whole suite, while factory, listener, result and log belong to a
// single test. Since the server's record of requests keeps growing across tests, each test
// remembers how long it was at the start and looks just at what came later.
class ResultSaverIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With "*" libcurl goes past any proxy named in the environment, which could not reach the
    // local server. Both spellings are set because libcurl looks at both, and this happens before
    // the first request.
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
    // When the server cannot be started the pointer stays null, and SetUp deals with that before
    // any test body runs.
    if (HttpTestServer::canStart())
      server_ = new HttpTestServer(
          {"--routes", std::string(TACHYMARK_SOURCE_DIR) + "/tests/support/result_routes.py"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // The prerequisites and the null check come first because the lines after them use the server.
    // forgetReceived comes last, as it sends a request through the factory made here.
    TACHYMARK_REQUIRE(kPython3);
    TACHYMARK_REQUIRE(kOpenssl);
    ASSERT_NE(server_, nullptr);
    factory_ = makeFactory(server_->caPath());
    result_ = Testing::typicalTestResult();
    forgetReceived();
  }

  // Every request the service has recorded, oldest first.
  std::vector<ptree> recorded() {
    // Asks the service itself over plain HTTP, so reading the record does not depend on a
    // certificate check. The exact counts in the tests rely on this control request not being
    // listed in its own answer.
    Posix::ThreadFactory threads;
    auto handler = std::make_shared<Http::EventHandler>(threads);
    auto request = factory_->createRequest(handler, 10000);
    request->setUrl(server_->httpUrl("/_control/requests"));
    request->start();
    std::vector<ptree> requests;
    for (const auto& entry : handler->waitForResponse()->bodyTree().get_child("requests")) {
      // The elements of a JSON array have empty keys in a property tree, so the value is all that
      // is kept.
      requests.push_back(entry.second);
    }
    return requests;
  }
  // The requests recorded since the last forgetReceived.
  std::vector<ptree> received() {
    std::vector<ptree> requests = recorded();
    // Drops the first seen_ entries. This needs a record that grows at its end: with 3 seen and 4
    // recorded, the one new request is left.
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(seen_));
    return requests;
  }
  // Call it again inside a test to count each step separately, as the redirect test does for each
  // status code.
  void forgetReceived() { seen_ = recorded().size(); }

  // Sends result_ with a fresh ResultSaver, so changes to result_ have to be made before the call.
  // The configuration is kept in a member because the saver takes its address. A null factory
  // means the fixture's own.
  void upload(const std::string& url, const std::string& format = "form",
              std::shared_ptr<Http::IFactory> factory = nullptr) {
    appConfig_ = Testing::typicalAppConfiguration(url);
    appConfig_.resultFormat = format;
    ResultSaver(&appConfig_, factory ? factory : factory_, listener_,
                Testing::fixedResultEnvironment())
        .upload(result_);
  }

  static HttpTestServer* server_;
  std::shared_ptr<Http::IFactory> factory_;
  size_t seen_ = 0;  // requests recorded before the current step
  std::shared_ptr<SavedResultListener> listener_ = std::make_shared<SavedResultListener>();
  AppConfiguration appConfig_;
  Result::TestResult result_;
  // Captures the log for the whole test. Tests that look for a warning open a further capture per
  // case, so that a line from an earlier case cannot satisfy a later one.
  Testing::ScopedCaptureLogger log_;
};

HttpTestServer* ResultSaverIntegrationTest::server_ = nullptr;

TEST_F(ResultSaverIntegrationTest, ServiceReceivesTheFormAndNamesTheResult) {
  upload(server_->httpsUrl("/result/save"));
  const auto requests = received();
  // Fatal on purpose: the lines below index the first request. It also shows that one upload makes
  // exactly one request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].get<std::string>("method"), "POST");
  EXPECT_EQ(requests[0].get<std::string>("path"), "/result/save");
  EXPECT_EQ(requests[0].get<std::string>("headers.content-type"),
            "application/x-www-form-urlencoded");
  // The hash is computed by the same function the upload uses, so this compares the body as it
  // arrived; the digests themselves are pinned in the ResultSaver unit test.
  EXPECT_EQ(requests[0].get<std::string>("body"),
            Testing::expectedTypicalForm(ResultSaver::computeHash(result_)));
  EXPECT_EQ(listener_->saved(),
            std::vector<std::string>{std::string(kSavedGuid) + " " + kShareUrl});
}

TEST_F(ResultSaverIntegrationTest, SparseFormLeavesOutWhatTheRunDidNotMeasure) {
  result_.uploadServer.duration = 0;
  result_.packetLoss = {};
  // Builds the saver by hand because upload() has no way to pass a changed environment.
  appConfig_ = Testing::typicalAppConfiguration(server_->httpsUrl("/result/save"));
  auto environment = Testing::fixedResultEnvironment();
  // Returning false says that the system names are unavailable; the four device fields are then
  // left out of the form and not sent empty.
  environment.unameFields = [](std::string&, std::string&, std::string&, std::string&) {
    return false;
  };
  ResultSaver(&appConfig_, factory_, listener_, environment).upload(result_);
  const auto requests = received();
  ASSERT_EQ(requests.size(), 1u);
  const std::string body = requests[0].get<std::string>("body");
  for (const char* absent : {"&model=", "&os=", "&release=", "&deviceVersion=", "&uploadServer"}) {
    EXPECT_EQ(body.find(absent), std::string::npos) << absent << " in " << body;
  }
  // A missing packet-loss measurement is sent as -1, which keeps it apart from a measured zero.
  EXPECT_NE(body.find("&plossRecv=-1&plossSent=-1&"), std::string::npos) << body;
  // With the device fields gone, download follows customer directly. The customer "acme & co"
  // arrives percent-encoded, so its ampersand does not split the field.
  EXPECT_EQ(body.rfind("&customer=acme%20%26%20co&download=100000&", 0), 0u) << body;
}

TEST_F(ResultSaverIntegrationTest, ServiceReceivesTheJsonDocument) {
  auto threads = std::make_shared<Posix::ThreadFactory>();
  // The statistics are added for this test because the JSON document carries them; the form tests
  // here do without.
  result_.suiteStats = Testing::typicalSuiteStats(threads);
  upload(server_->httpsUrl("/result/save"), "json");
  const auto requests = received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].get<std::string>("headers.content-type"), "application/json");
  EXPECT_EQ(requests[0].get<std::string>("body"),
            Testing::expectedTypicalJson(result_, ResultSaver::computeHash(result_)));
  EXPECT_EQ(listener_->saved(),
            std::vector<std::string>{std::string(kSavedGuid) + " " + kShareUrl});
}

TEST_F(ResultSaverIntegrationTest, RepliesAndWhatTheyLeadTo) {
  struct Case {
    const char* path;
    const char* saved;    // "<id> <share URL>", or empty when nothing is saved
    const char* warning;  // start of the expected warning, or empty
  };
  // "42 " ends in a blank because the share URL is empty, while an empty saved column means that
  // the listener was not called at all.
  const Case cases[] = {
      {"/result/form", "42 ", ""},
      {"/result/both", "g-1 https://share.tachymark.test/result/g-1", ""},
      {"/result/neither", "", "ResultSaver API didn't return a result share id."},
      {"/status/404", "", "ResultSaver API not found"},
      {"/status/500", "", "ResultSaver API did not return the expected 200 OK response: 500"},
      {"/result/close", "", "HTTP failure while contacting ResultSaver API: UnknownException"},
      {"/malformed-json", "", "ResultSaver API returned a reply that is not valid JSON"},
  };
  for (const Case& c : cases) {
    listener_ = std::make_shared<SavedResultListener>();
    Testing::ScopedCaptureLogger log;
    upload(server_->httpsUrl(c.path));
    const std::vector<std::string> expected =
        *c.saved ? std::vector<std::string>{c.saved} : std::vector<std::string>{};
    EXPECT_EQ(listener_->saved(), expected) << c.path;
    bool warned = false;
    for (const auto& line : log->lines()) {
      // The check for a non-empty text is needed because an empty prefix matches every line.
      // Comparing the start lets a message go on with details.
      if (line.level == LogWarning && *c.warning && line.message.rfind(c.warning, 0) == 0) {
        warned = true;
      }
    }
    EXPECT_EQ(warned, *c.warning != '\0') << c.path;
  }
}

// Each case sends the upload to a redirecting address and expects two recorded requests: the
// redirected one and the one that follows it.
TEST_F(ResultSaverIntegrationTest, RedirectedPostStaysAPostExceptAfterSeeOther) {
  struct Case {
    const char* code;
    const char* to;
    const char* method;
  };
  // 303: the result is stored; the new place is read with GET, and nothing is sent twice.
  for (const Case& c : {Case{"301", "/result/save", "POST"}, Case{"302", "/result/save", "POST"},
                        Case{"303", "/result/saved", "GET"}, Case{"307", "/result/save", "POST"},
                        Case{"308", "/result/save", "POST"}}) {
    SCOPED_TRACE(c.code);
    // Without this the requests of earlier codes would be counted too, and index 1 would no longer
    // be the followed request.
    forgetReceived();
    listener_ = std::make_shared<SavedResultListener>();
    upload(server_->httpsUrl(std::string("/redirect?to=") + c.to + "&code=" + c.code));
    const auto requests = received();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].get<std::string>("path"), c.to);
    EXPECT_EQ(requests[1].get<std::string>("method"), c.method);
    // A repeated POST must carry the same body as the first; the GET after 303 carries none.
    EXPECT_EQ(requests[1].get<std::string>("body"),
              std::string(c.method) == "POST" ? requests[0].get<std::string>("body") : "");
    // Holds for 303 as well: the page read with GET names the result, so it is reported once and
    // not lost.
    EXPECT_EQ(listener_->saved().size(), 1u);
  }
}

TEST_F(ResultSaverIntegrationTest, CertificateThatDoesNotCheckOutSendsNothing) {
  struct Case {
    const char* name;
    std::string url;
    std::shared_ptr<Http::IFactory> factory;
  };
  // The first case keeps the right CA and fails on the host name alone; the second keeps the right
  // name and fails on the CA alone.
  const Case cases[] = {
      {"certificate for another name",
       "https://127.0.0.1:" + std::to_string(server_->wrongNamePort()) + "/result/save", factory_},
      // Without the test CA, libcurl's default bundle cannot vouch for the server.
      {"unknown authority", server_->httpsUrl("/result/save"), makeFactory("")},
  };
  for (const Case& c : cases) {
    listener_ = std::make_shared<SavedResultListener>();
    Testing::ScopedCaptureLogger log;
    upload(c.url, "form", c.factory);
    EXPECT_TRUE(listener_->saved().empty()) << c.name;
    bool warned = false;
    for (const auto& line : log->lines()) {
      if (line.level == LogWarning &&
          line.message.rfind("HTTP failure while contacting ResultSaver API", 0) == 0) {
        warned = true;
      }
    }
    EXPECT_TRUE(warned) << c.name;
  }
  // Covers both cases, since nothing resets the count in the loop. The TLS handshake fails before
  // any HTTP request is written, so the result data does not leave the client.
  EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace Quarn::Tachymark
