// Whole runs of the real program that end with the result upload, inside a
// private network namespace: the line-protocol test server measures, the
// stand-in result service (tests/support/result_routes.py on the HTTPS test
// server, its CA given with --ca-certificate) stores the result, and the
// program prints the share URL the service returned.
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "cli/digest/Md5.h"
#include "platform/http/CurlRequestFactory.h"
#include "platform/http/EventHandler.h"
#include "platform/posix/Threads.h"
#include "support/cli/EndToEnd.h"
#include "support/platform/HttpTestServer.h"
#include "support/platform/Prerequisites.h"
#include "support/platform/TestServer.h"
#include "tachymark/BuildSettings.h"

namespace Quarn::Testing {
namespace {

using boost::property_tree::ptree;

// What the stand-in service answers on /result/save.
const char* const kSavedGuid = "7c1e9a52-3f4d-4b8e-9a21-5d0c6e8f1a37";
const char* const kShareUrl =
    "https://share.tachymark.test/result/7c1e9a52-3f4d-4b8e-9a21-5d0c6e8f1a37";

// The value of one "&name=value" field of a form body; empty when it is missing.
std::string formField(const std::string& body, const std::string& name) {
  const std::string key = "&" + name + "=";
  const size_t start = body.find(key);
  if (start == std::string::npos) return std::string();
  const size_t value = start + key.size();
  return body.substr(value, body.find('&', value) - value);
}

class ResultUploadEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    TACHYMARK_REQUIRE(kUserNamespace);
    TACHYMARK_REQUIRE(kPython3);
    TACHYMARK_REQUIRE(kOpenssl);
    // The namespace first: the servers below must live inside it.
    ASSERT_TRUE(run_.ready()) << run_.error();
    service_ = std::make_unique<HttpTestServer>(std::vector<std::string>{
        "--routes", std::string(TACHYMARK_SOURCE_DIR) + "/tests/support/result_routes.py"});
    server_ = std::make_unique<TestServer>();
    ASSERT_TRUE(server_->running()) << server_->error();
  }

  // A configuration listing the test server under id 1, whose results go to
  // the stand-in service in `format`.
  void configure(const std::string& format) {
    ConfiguredServer entry;
    entry.port = server_->port();
    const std::string app = "{\"customerName\": \"e2e\", \"resultFormat\": \"" + format +
                            "\", \"saveTestResultUrl\": \"" + service_->httpsUrl("/result/save") +
                            "\"}";
    ASSERT_TRUE(run_.writeConfiguration(configurationDocument({entry}, app)));
  }

  ProgramRun runProgram(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"-s", "1", "--ca-certificate", service_->caPath()});
    return run_.run(arguments);
  }

  // The uploads the service received.
  std::vector<ptree> uploads() {
    auto config = std::make_shared<Http::ClientConfig>(
        Http::ClientIdentity{"tachymark", "cli", "linux", "x86_64", "test"});
    auto threads = std::make_shared<Posix::ThreadFactory>();
    Http::CurlRequestFactory factory(config, threads, [] { return std::string(); });
    auto handler = std::make_shared<Http::EventHandler>(*threads);
    auto request = factory.createRequest(handler, 10000);
    request->setUrl(service_->httpUrl("/_control/requests"));
    request->start();
    std::vector<ptree> requests;
    for (const auto& entry : handler->waitForResponse()->bodyTree().get_child("requests")) {
      if (entry.second.get<std::string>("path") == "/result/save") {
        requests.push_back(entry.second);
      }
    }
    return requests;
  }

  static std::string describe(const ProgramRun& result) {
    return "status " + std::to_string(result.status) + (result.timedOut ? " (timed out)" : "") +
           "\n--- stdout\n" + result.out + "\n--- stderr\n" + result.err;
  }

  EndToEnd run_;
  std::unique_ptr<HttpTestServer> service_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(ResultUploadEndToEnd, ARunUploadsItsResultAndPrintsTheShareUrl) {
  configure("form");
  const ProgramRun result = runProgram({});
  ASSERT_EQ(result.status, 0) << describe(result);
  EXPECT_NE(result.out.find(std::string(" Result URL: ") + kShareUrl + "\n"), std::string::npos)
      << describe(result);
  EXPECT_EQ(result.err.find("ResultSaver API"), std::string::npos) << describe(result);

  const auto received = uploads();
  ASSERT_EQ(received.size(), 1u) << describe(result);
  EXPECT_EQ(received[0].get<std::string>("method"), "POST");
  EXPECT_EQ(received[0].get<std::string>("headers.content-type"),
            "application/x-www-form-urlencoded");
  const std::string body = received[0].get<std::string>("body");
  EXPECT_EQ(body.rfind("&customer=e2e&", 0), 0u) << body;
  EXPECT_EQ(formField(body, "serverid"), "1") << body;
  EXPECT_EQ(formField(body, "uuid").size(), 36u) << body;
  // The check value covers the speeds that went out with it: the upload of
  // whichever side measured it.
  const std::string method = formField(body, "uploadMethod");
  ASSERT_TRUE(method == "client" || method == "server") << body;
  const std::string upload = formField(body, method == "client" ? "upload" : "uploadServer");
  EXPECT_EQ(formField(body, "hash"), CLI::md5Hex(upload + "-" + formField(body, "download") +
                                                 BuildSettings::kResultHashSuffix))
      << body;
  EXPECT_GT(std::stoll(formField(body, "downloadBytes")), 0) << body;
  EXPECT_GT(std::stoll(formField(body, "uploadBytes")), 0) << body;
}

TEST_F(ResultUploadEndToEnd, JsonUploadAndJsonOutputNameTheStoredResult) {
  configure("json");
  const ProgramRun result = runProgram({"-f", "json"});
  ASSERT_EQ(result.status, 0) << describe(result);

  // The last line of standard output is the result document.
  std::string last = result.out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  ptree output;
  std::istringstream outputText(last);
  ASSERT_NO_THROW(boost::property_tree::read_json(outputText, output)) << describe(result);
  EXPECT_EQ(output.get<std::string>("result.id", ""), kSavedGuid) << describe(result);
  EXPECT_EQ(output.get<std::string>("result.url", ""), kShareUrl) << describe(result);
  EXPECT_EQ(output.get<std::string>("result.persisted", ""), "true") << describe(result);

  const auto received = uploads();
  ASSERT_EQ(received.size(), 1u) << describe(result);
  EXPECT_EQ(received[0].get<std::string>("headers.content-type"), "application/json");
  ptree document;
  std::istringstream documentText(received[0].get<std::string>("body"));
  ASSERT_NO_THROW(boost::property_tree::read_json(documentText, document));
  EXPECT_EQ(document.get<std::string>("guid").size(), 36u);
  EXPECT_EQ(document.get<std::string>("config.server.id"), "1");
  // The test server measures the upload itself and reports it.
  const auto serverUpload = document.get_optional<std::string>("upload.server.speed");
  ASSERT_TRUE(serverUpload) << received[0].get<std::string>("body");
  EXPECT_EQ(document.get<std::string>("hash"),
            CLI::md5Hex(*serverUpload + "-" + document.get<std::string>("download.client.speed") +
                        BuildSettings::kResultHashSuffix));
  EXPECT_GT(document.get<int64_t>("download.client.bytes"), 0);
  EXPECT_EQ(document.get<std::string>("device.platform"), "cli");
}

// A user who names a CA bundle means that bundle alone. In a mount namespace of
// its own the system's certificate folder holds the service's CA; the bundle
// named is another CA's, so the upload must fail.
TEST_F(ResultUploadEndToEnd, NamedCaBundleIsTrustedAlone) {
  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  TempDirectory certificates("tachymark-certs");
  TempDirectory other("tachymark-other-ca");
  const std::string commands =
      "cp '" + service_->caPath() + "' '" + certificates.path() + "/service.pem' && " +
      "openssl rehash '" + certificates.path() + "' && " +
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other -keyout '" + other.path() +
      "/key.pem' -out '" + other.path() + "/ca.pem' 2>/dev/null";
  ASSERT_EQ(std::system(commands.c_str()), 0) << commands;
  ASSERT_EQ(mount(certificates.path().c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr), 0);

  configure("form");
  const ProgramRun result =
      run_.run({"-s", "1", "-v", "--ca-certificate", other.path() + "/ca.pem"});
  ASSERT_EQ(result.status, 0) << describe(result);
  EXPECT_EQ(result.out.find("Result URL: "), std::string::npos) << describe(result);
  EXPECT_NE(result.err.find("HTTP failure while contacting ResultSaver API"), std::string::npos)
      << describe(result);
  EXPECT_TRUE(uploads().empty());

  // Named, the service's own CA still works in this namespace.
  const ProgramRun trusted = runProgram({});
  EXPECT_NE(trusted.out.find("Result URL: "), std::string::npos) << describe(trusted);
}

}  // namespace
}  // namespace Quarn::Testing
