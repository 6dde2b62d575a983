// The libcurl client against the local test server (127.0.0.1 only), with
// real threads: TLS verification, size caps, time-outs, redirects, POST.
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "platform/http/CurlRequestFactory.h"
#include "platform/http/EventHandler.h"
#include "platform/posix/Threads.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/Deadline.h"
#include "support/platform/HttpTestServer.h"
#include "support/platform/Prerequisites.h"

namespace Quarn::Http {
namespace {

using Testing::HttpTestServer;

// The two constants belong together: the version follows the slash in the user agent, and the
// other four fields are joined by hyphens in the brackets. Change one and the other must follow.
const ClientIdentity kIdentity{"tachymark", "cli", "linux", "aarch64", "1.1.1.28-1.c732eb82cf"};
const char* const kUserAgent = "quarn-cli/1.1.1.28-1.c732eb82cf (tachymark-cli-linux-aarch64)";

// Tests share one server, started once for the suite, but each gets its own thread factory, search
// counter and captured log. A typical test builds a factory, passes it to fetch() and examines the
// finished response.
class HttpClientIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A proxy from the environment must not carry loopback traffic elsewhere.
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
    // The pointer stays null when the server cannot start. SetUp() checks for that, and a fatal
    // failure there keeps the test body from running, so the tests use server_ without asking.
    if (HttpTestServer::canStart()) server_ = new HttpTestServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    TACHYMARK_REQUIRE(kPython3);
    TACHYMARK_REQUIRE(kOpenssl);
    ASSERT_NE(server_, nullptr);
  }

  // A factory over a fresh configuration; `configure` adjusts it first.
  std::shared_ptr<IFactory> makeFactory(const std::function<void(ClientConfig&)>& configure = {}) {
    auto config = std::make_shared<ClientConfig>(kIdentity);
    // The default argument is an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (configure) configure(*config);
    // Stands in for the search for a CA bundle and counts its calls, so that a test can show that
    // no search took place. It captures the fixture, so the factory must not be used after the
    // test ends.
    return std::make_shared<CurlRequestFactory>(config, threads_, [this] {
      ++bundleSearches_;
      return std::string();
    });
  }
  std::shared_ptr<IFactory> trustingFactory() {
    return makeFactory(
        [](ClientConfig& config) { config.setCaCertificatePath(server_->caPath()); });
  }

  // One GET (or what `prepare` makes of it), started and awaited.
  std::shared_ptr<IResponse> fetch(IFactory& factory, const std::string& url,
                                   uint64_t timeoutMillis = 10000,
                                   const std::function<void(IRequest&)>& prepare = {}) {
    // Each fetch has its own handler, so the response it waits for can only be that of its own
    // request.
    auto handler = std::make_shared<EventHandler>(*threads_);
    auto request = factory.createRequest(handler, timeoutMillis);
    EXPECT_TRUE(request->setUrl(url));
    // The preparation has to come before start(), because a running request refuses every change.
    // It comes after setUrl(), so it may also replace the URL.
    if (prepare) prepare(*request);
    EXPECT_TRUE(request->start());
    return handler->waitForResponse();
  }

  static uint32_t curlCode(const std::shared_ptr<IResponse>& response) {
    // The sub-code carries libcurl's own result code, which lets the tests compare it with the
    // CURLE_ constants; it is CURLE_OK after a completed transfer.
    return response->error().subCode();
  }
  static boost::property_tree::ptree echoOf(const std::shared_ptr<IResponse>& response) {
    // The server's echo describes the request it received as JSON, so the tests see what went over
    // the wire and not what the client meant to send.
    EXPECT_EQ(response->contentType(), "application/json");
    return response->bodyTree();
  }

  static HttpTestServer* server_;
  std::shared_ptr<IThreadFactory> threads_ = std::make_shared<Posix::ThreadFactory>();
  int bundleSearches_ = 0;
  Testing::ScopedCaptureLogger logger_;
};

HttpTestServer* HttpClientIntegrationTest::server_ = nullptr;

TEST_F(HttpClientIntegrationTest, HttpsWithTheTestCaSucceeds) {
  // The temporary factory lives until the end of this statement, and fetch() returns only after
  // the response is in, so it is there for the whole transfer.
  auto response = fetch(*trustingFactory(), server_->httpsUrl("/json"));
  ASSERT_TRUE(response->isOk()) << response->error().message();
  EXPECT_EQ(response->statusCode(), 200);
  const auto& tree = response->bodyTree();
  EXPECT_EQ(tree.get<std::string>("name"), "tachymark");
  // The tree splits its path at dots: this is the child "value" of "nested".
  EXPECT_EQ(tree.get<int>("nested.value"), 42);
  EXPECT_TRUE(logger_->contains("completed with response code 200"));
}

TEST_F(HttpClientIntegrationTest, CertificatesAndHostNamesAreVerified) {
  // Without the test CA the server's certificate is not trusted.
  auto untrusted = fetch(*makeFactory(), server_->httpsUrl("/json"));
  EXPECT_FALSE(untrusted->isOk());
  EXPECT_EQ(curlCode(untrusted), static_cast<uint32_t>(CURLE_PEER_FAILED_VERIFICATION));
  EXPECT_EQ(untrusted->body(), "");

  // A trusted certificate for another name is refused too.
  const std::string wrongName =
      "https://127.0.0.1:" + std::to_string(server_->wrongNamePort()) + "/json";
  // The CA is the right one this time, so only the host name can be at fault. libcurl reports both
  // cases with the same code.
  auto misnamed = fetch(*trustingFactory(), wrongName);
  EXPECT_FALSE(misnamed->isOk());
  EXPECT_EQ(curlCode(misnamed), static_cast<uint32_t>(CURLE_PEER_FAILED_VERIFICATION));
  // A rejected certificate must not set off a search for other CA files; that is kept for a CA
  // file that cannot be loaded.
  EXPECT_EQ(bundleSearches_, 0);
}

TEST_F(HttpClientIntegrationTest, MissingCaFileFailsWithoutBundleSearch) {
  // A path that was set explicitly is final: if its file is missing, the request fails and does
  // not go looking for another bundle.
  auto factory = makeFactory(
      [](ClientConfig& config) { config.setCaCertificatePath("/nonexistent/tachymark-ca.pem"); });
  auto response = fetch(*factory, server_->httpsUrl("/json"));
  EXPECT_FALSE(response->isOk());
  EXPECT_EQ(curlCode(response), static_cast<uint32_t>(CURLE_SSL_CACERT_BADFILE));
  EXPECT_EQ(bundleSearches_, 0);
  EXPECT_TRUE(logger_->contains("could not load CACERT file"));
}

// libcurl's own CA file is hidden in a private mount namespace, in a child
// process; the request must then search once and try once more.
TEST_F(HttpClientIntegrationTest, BundleSearchAfterLibcurlCannotLoadItsCaFile) {
  // A user namespace needs a single-threaded process; ThreadSanitizer runs a thread of its own.
  size_t threadCount = 0;
  // Linux lists one directory here for each thread of the process.
  for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++threadCount;
  }
  if (threadCount != 1) GTEST_SKIP() << "the process runs " << threadCount << " threads";
  TACHYMARK_REQUIRE(kUserNamespace);

  // mkdtemp() writes the final name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char hidden[] = "/tmp/tachymark-no-certs-XXXXXX";
  ASSERT_NE(mkdtemp(hidden), nullptr);
  // The exit code is the child's only way to report, since a failed expectation there would not
  // reach the parent's results. All values stay below 128, where the codes for signals begin.
  enum Exit { kPassed = 0, kNoNamespace = 2, kFirstCaseFailed = 10, kSecondCaseFailed = 11 };
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only this thread exists in the child, as a new user namespace requires.
    struct stat info {};
    // Without this directory there is nothing to cover, and the probe below decides alone.
    if (stat("/etc/ssl/certs", &info) == 0) {
      // The user namespace gives an ordinary user the right to mount. The tree is made private
      // before the empty directory is bound over the certificates, so that the mount stays within
      // the child.
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(hidden, "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
        // _exit() skips destructors and exit handlers, which in this copy of the process would act
        // on things the parent still uses, such as the server object and buffered output.
        _exit(kNoNamespace);
      }
    }
    // libcurl's built-in CA file must now be out of sight.
    CURL* probe = curl_easy_init();
    const char* builtIn = nullptr;
    curl_easy_getinfo(probe, CURLINFO_CAINFO, &builtIn);
    // libcurl may have been built with a CA file elsewhere, which the mount does not cover. It is
    // then still readable, and the test is skipped instead of passing without having tried the
    // search.
    const bool hiddenNow = builtIn == nullptr || access(builtIn, R_OK) != 0;
    curl_easy_cleanup(probe);
    if (!hiddenNow) _exit(kNoNamespace);

    int searches = 0;
    std::string found = server_->caPath();
    // The configuration names no CA file, so libcurl starts with its built-in one. The search
    // returns `found` by reference to the local variable, so changing that variable changes the
    // next search's answer.
    auto factory = std::make_shared<CurlRequestFactory>(std::make_shared<ClientConfig>(kIdentity),
                                                        threads_, [&] {
                                                          ++searches;
                                                          return found;
                                                        });
    auto response = fetch(*factory, server_->httpsUrl("/json"));
    // The first attempt fails inside the request, yet the caller sees only the success of the
    // second. The failure must not be logged either, as it was not the final result.
    if (!response->isOk() || response->statusCode() != 200 || searches != 1 ||
        logger_->contains("Failure during HTTP request")) {
      _exit(kFirstCaseFailed);
    }
    // Nothing found: the second attempt fails for good, and there is no third.
    found.clear();
    response = fetch(*factory, server_->httpsUrl("/json"));
    // The counter runs on from the first fetch: 2 means that this one searched once more, and 3
    // would mean a further attempt.
    if (response->isOk() || response->error().subCode() != CURLE_SSL_CACERT_BADFILE ||
        searches != 2 || !logger_->contains("could not load CACERT file")) {
      _exit(kSecondCaseFailed);
    }
    _exit(kPassed);
  }
  bool killed = false;
  const int status = Testing::reapChild(pid, Testing::kJoinLimit, &killed);
  // Removed before the assertions, which may leave the function early. The child's mount does not
  // hold the directory, because it was made in the child's own namespace.
  rmdir(hidden);
  ASSERT_FALSE(killed) << "the child did not end in time";
  // A child ended by a signal is reported as 128 plus the signal's number, so a crash cannot be
  // mistaken for one of the exit codes above.
  ASSERT_LT(status, 128) << "child ended by signal " << status - 128;
  if (status == kNoNamespace) GTEST_SKIP() << "cannot hide libcurl's CA file here";
  EXPECT_EQ(status, kPassed);
}

// The cap itself is still allowed: 300000 bytes pass a cap of 300000 and fail one of 299999. A cap
// of 0 is a real limit that only an empty body meets, while -1 switches the check off.
TEST_F(HttpClientIntegrationTest, SizeCapIsExactOverAChunkedBody) {
  struct Case {
    int64_t bodySize;
    int64_t cap;
    bool ok;
  };
  // 300000 bytes arrive in many write calls, so the cap must count across them.
  const Case cases[] = {
      {300000, 300000, true}, {300000, 299999, false}, {300000, -1, true},
      {0, 0, true},           {1, 0, false},           {5, 4, false},
  };
  auto factory = trustingFactory();
  for (const auto& c : cases) {
    SCOPED_TRACE("body " + std::to_string(c.bodySize) + " cap " + std::to_string(c.cap));
    auto response =
        fetch(*factory, server_->httpUrl("/bytes/" + std::to_string(c.bodySize)), 10000,
              [&](IRequest& request) { EXPECT_TRUE(request.setMaxResponseSize(c.cap)); });
    EXPECT_EQ(response->isOk(), c.ok);
    if (c.ok) {
      EXPECT_EQ(response->body().size(), static_cast<size_t>(c.bodySize));
    } else {
      // libcurl gives this code when the write callback does not accept all the bytes it was
      // offered. What had arrived by then is dropped, so a caller cannot take part of a body for
      // the whole.
      EXPECT_EQ(curlCode(response), static_cast<uint32_t>(CURLE_WRITE_ERROR));
      EXPECT_EQ(response->body(), "");
    }
  }
  EXPECT_TRUE(
      logger_->contains("Received larger HTTP response than expected -- aborting download."));
}

TEST_F(HttpClientIntegrationTest, TimeOutsIncludingZero) {
  auto factory = makeFactory();
  // Zero is the case that could go wrong unnoticed: handed to libcurl as it is, it would mean no
  // limit, and the slow answer would arrive successfully.
  for (uint64_t timeout : {uint64_t{300}, uint64_t{0}}) {
    SCOPED_TRACE("time-out " + std::to_string(timeout));
    auto response = fetch(*factory, server_->httpUrl("/slow/4000"), timeout);
    EXPECT_FALSE(response->isOk());
    EXPECT_EQ(curlCode(response), static_cast<uint32_t>(CURLE_OPERATION_TIMEDOUT));
    EXPECT_EQ(httpErrorName(response->error()), "TimeoutException");
  }
  EXPECT_TRUE(logger_->contains("TimeoutException"));
}

// A request started again may wait less than its first transfer (or more).
TEST_F(HttpClientIntegrationTest, ASetTimeOutHoldsForTheTransfersAfterIt) {
  auto factory = makeFactory();
  auto handler = std::make_shared<EventHandler>(*threads_);
  auto request = factory->createRequest(handler, 10000);
  ASSERT_TRUE(request->setUrl(server_->httpUrl("/slow/1500")));
  ASSERT_TRUE(request->start());
  EXPECT_TRUE(handler->waitForResponse()->isOk());

  // Allowed only because the first response has been collected; while a transfer runs,
  // setTimeout() returns false.
  ASSERT_TRUE(request->setTimeout(300));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(request->start());
  const auto response = handler->waitForResponse();
  // The limit lies below the 1500 ms of the slow answer, so the wait was ended by the new time-out
  // and not by the server. It leaves 1100 ms of slack over the 300 for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_EQ(curlCode(response), static_cast<uint32_t>(CURLE_OPERATION_TIMEDOUT));

  // Raising the limit again shows that the short one does not stick to the request or its libcurl
  // handle.
  ASSERT_TRUE(request->setTimeout(10000));
  ASSERT_TRUE(request->start());
  EXPECT_TRUE(handler->waitForResponse()->isOk());
}

TEST_F(HttpClientIntegrationTest, RefusedPort) {
  // A bound socket that does not listen answers every connection with a reset.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the kernel picks a free one, and getsockname() below reads back
  // which.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  auto response = fetch(*makeFactory(), url);
  // Closed only after the fetch: while the socket is bound, no other program can take the port and
  // answer on it.
  close(fd);
  EXPECT_FALSE(response->isOk());
  EXPECT_EQ(curlCode(response), static_cast<uint32_t>(CURLE_COULDNT_CONNECT));
  // No HTTP answer arrived, so there is no status to report, and 0 stands for that.
  EXPECT_EQ(response->statusCode(), 0);
  EXPECT_EQ(httpErrorName(response->error()), "Network is unreachable");
  EXPECT_TRUE(logger_->contains("Network is Unreachable"));
}

TEST_F(HttpClientIntegrationTest, HttpStatusAndBodyTrees) {
  auto factory = makeFactory();
  auto missing = fetch(*factory, server_->httpUrl("/status/404"));
  EXPECT_TRUE(missing->isOk());  // a completed transfer, whatever the status
  EXPECT_EQ(missing->statusCode(), 404);
  EXPECT_EQ(missing->body(), "status 404");

  auto json = fetch(*factory, server_->httpUrl("/json-charset"));
  EXPECT_EQ(json->contentType(), "application/json");
  EXPECT_EQ(json->bodyTree().get<std::string>("name"), "tachymark");

  auto form = fetch(*factory, server_->httpUrl("/form"));
  EXPECT_EQ(form->contentType(), "text/plain");
  EXPECT_EQ(form->bodyTree().get<std::string>("a"), "1");
  EXPECT_EQ(form->bodyTree().get<std::string>("b"), "2");
  // The path is split at the dot here as well, so the form's value has to be stored as child "y"
  // of "x", not under a single key containing a dot.
  EXPECT_EQ(form->bodyTree().get<std::string>("x.y"), "3");

  auto malformed = fetch(*factory, server_->httpUrl("/malformed-json"));
  EXPECT_TRUE(malformed->isOk());
  // isOk() speaks of the transfer only. A body that cannot be parsed must not throw at the reader;
  // bodyTreeOk() is where it shows.
  EXPECT_NO_THROW(malformed->bodyTree());
  EXPECT_FALSE(malformed->bodyTreeOk());

  auto truncated = fetch(*factory, server_->httpUrl("/truncated/50"));
  EXPECT_FALSE(truncated->isOk());
  // The connection ended before the announced length was reached. As with the size cap, the part
  // received is not handed out.
  EXPECT_EQ(curlCode(truncated), static_cast<uint32_t>(CURLE_PARTIAL_FILE));
  EXPECT_EQ(truncated->body(), "");
}

TEST_F(HttpClientIntegrationTest, RestartedRequestHoldsOnlyItsOwnBody) {
  auto handler = std::make_shared<EventHandler>(*threads_);
  // The factory is a temporary that is gone after this line, so the request has to work without it
  // through all three transfers.
  auto request = makeFactory()->createRequest(handler, 10000);
  ASSERT_TRUE(request->setUrl(server_->httpUrl("/counter")));
  ASSERT_TRUE(request->setMaxResponseSize(8));
  std::vector<long> counts;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(request->start());
    auto response = handler->waitForResponse();
    ASSERT_TRUE(response->isOk());
    counts.push_back(std::stol(response->body()));  // one number, not the earlier bodies too
  }
  // Compared with the first number and not with fixed ones, because the server and its counter
  // outlive a single test.
  EXPECT_EQ(counts[1], counts[0] + 1);
  EXPECT_EQ(counts[2], counts[0] + 2);
}

TEST_F(HttpClientIntegrationTest, RedirectRules) {
  auto factory = trustingFactory();
  const std::string toHttp = server_->httpUrl("/json");
  const std::string toHttps = server_->httpsUrl("/json");
  struct Case {
    const char* name;
    std::string url;
    uint32_t code;  // CURLE_OK when the redirect is followed to /json
  };
  // The first two cases differ only in the case of the scheme: substr(5) drops "https" and keeps
  // the rest of the URL. A comparison that minds case would take HTTPS for something else and let
  // the step down to http through. The last two set the limit at exactly ten hops.
  const Case cases[] = {
      {"https to http is refused", server_->httpsUrl("/redirect?to=" + toHttp),
       CURLE_UNSUPPORTED_PROTOCOL},
      {"HTTPS scheme in capitals counts as https",
       "HTTPS" + server_->httpsUrl("/redirect?to=" + toHttp).substr(5), CURLE_UNSUPPORTED_PROTOCOL},
      {"http to https is followed", server_->httpUrl("/redirect?to=" + toHttps), CURLE_OK},
      {"https to https is followed", server_->httpsUrl("/redirect?code=301&to=" + toHttps),
       CURLE_OK},
      {"to a file is refused", server_->httpUrl("/redirect?to=file:///etc/hostname"),
       CURLE_UNSUPPORTED_PROTOCOL},
      {"ten hops are followed", server_->httpUrl("/redirect-chain/10"), CURLE_OK},
      {"eleven are too many", server_->httpUrl("/redirect-chain/11"), CURLE_TOO_MANY_REDIRECTS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = fetch(*factory, c.url);
    EXPECT_EQ(curlCode(response), c.code);
    if (c.code == CURLE_OK) {
      EXPECT_EQ(response->statusCode(), 200);
      // The default value turns a missing name into a failed comparison; without it get() would
      // throw and end the loop.
      EXPECT_EQ(response->bodyTree().get<std::string>("name", ""), "tachymark");
    }
  }
}

TEST_F(HttpClientIntegrationTest, PostSendsBodyHeadersAndUserAgent) {
  auto response = fetch(*makeFactory(), server_->httpUrl("/echo"), 10000, [](IRequest& request) {
    EXPECT_TRUE(request.setMethod(kMethodPost));
    // The length is given because a string built from the bare literal would stop at the zero
    // byte, after 6 of the 8 bytes. The body must be sent by its size, not as a C string.
    EXPECT_TRUE(
        request.setPostData(std::string("a=1&b=\0x", 8), "application/x-www-form-urlencoded"));
  });
  ASSERT_TRUE(response->isOk());
  auto echo = echoOf(response);
  EXPECT_EQ(echo.get<std::string>("method"), "POST");
  EXPECT_EQ(echo.get<std::string>("body"), std::string("a=1&b=\0x", 8));  // the zero byte too
  EXPECT_EQ(echo.get<std::string>("headers.content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(echo.get<std::string>("headers.accept"), "application/json");
  EXPECT_EQ(echo.get<std::string>("headers.user-agent"), kUserAgent);
}

TEST_F(HttpClientIntegrationTest, GetSendsAcceptAndUserAgentAndNoBody) {
  auto response = fetch(*makeFactory(), server_->httpUrl("/echo?x=1"));
  auto echo = echoOf(response);
  EXPECT_EQ(echo.get<std::string>("method"), "GET");
  EXPECT_EQ(echo.get<std::string>("query.x"), "1");
  EXPECT_EQ(echo.get<std::string>("headers.accept"), "application/json");
  EXPECT_EQ(echo.get<std::string>("headers.user-agent"), kUserAgent);
  EXPECT_EQ(echo.get<std::string>("body"), "");
}

TEST_F(HttpClientIntegrationTest, SecondBodyReplacesTheContentType) {
  auto response = fetch(*makeFactory(), server_->httpUrl("/echo"), 10000, [](IRequest& request) {
    request.setMethod(kMethodPost);
    request.setPostData("first", "text/plain");
    // Both parts of the earlier call must go: a leftover header would send two content types, or
    // describe the JSON as plain text.
    request.setPostData("{}", "application/json");
  });
  auto echo = echoOf(response);
  EXPECT_EQ(echo.get<std::string>("headers.content-type"), "application/json");
  EXPECT_EQ(echo.get<std::string>("body"), "{}");
}

TEST_F(HttpClientIntegrationTest, PostWithoutBodySendsAnEmptyOne) {
  // libcurl would otherwise read the body from standard input.
  auto response = fetch(*makeFactory(), server_->httpUrl("/echo"), 10000,
                        [](IRequest& request) { EXPECT_TRUE(request.setMethod(kMethodPost)); });
  auto echo = echoOf(response);
  EXPECT_EQ(echo.get<std::string>("method"), "POST");
  EXPECT_EQ(echo.get<std::string>("body"), "");
}

TEST_F(HttpClientIntegrationTest, PostStaysPostAcrossRedirectsExceptSeeOther) {
  auto factory = makeFactory();
  // Left alone, libcurl turns a POST into a GET on 301 and 302 as well as 303, so those first two
  // rows hold only if the client asks for the method to be kept. 307 and 308 keep it by
  // definition.
  struct Case {
    int code;
    const char* method;
    const char* body;
  };
  // 303 asks for the new place with GET: a POST sent there again would save twice.
  for (const Case& c :
       {Case{301, "POST", "payload"}, Case{302, "POST", "payload"}, Case{303, "GET", ""},
        Case{307, "POST", "payload"}, Case{308, "POST", "payload"}}) {
    SCOPED_TRACE(c.code);
    auto response =
        fetch(*factory, server_->httpUrl("/redirect?to=/echo&code=" + std::to_string(c.code)),
              10000, [](IRequest& request) {
                request.setMethod(kMethodPost);
                request.setPostData("payload", "text/plain");
              });
    ASSERT_TRUE(response->isOk());
    // The echo comes from the request made after the redirect, so it shows the method and body
    // that reached the second place.
    auto echo = echoOf(response);
    EXPECT_EQ(echo.get<std::string>("method"), c.method);
    EXPECT_EQ(echo.get<std::string>("body"), c.body);
  }
}

TEST_F(HttpClientIntegrationTest, InterfaceBinding) {
  auto bound = makeFactory([](ClientConfig& config) {
    config.setSourceBinding(SourceBinding(SourceBinding::kAddress, "127.0.0.1"));
  });
  auto response = fetch(*bound, server_->httpUrl("/json"));
  EXPECT_TRUE(response->isOk()) << response->error().message();

  auto missing = makeFactory([](ClientConfig& config) {
    // An interface that does not exist must fail the request; falling back to the default route
    // would measure over a connection the user did not choose.
    config.setSourceBinding(SourceBinding(SourceBinding::kInterface, "tmnosuchif0"));
  });
  auto failed = fetch(*missing, server_->httpUrl("/json"));
  EXPECT_FALSE(failed->isOk());
  EXPECT_EQ(curlCode(failed), static_cast<uint32_t>(CURLE_INTERFACE_FAILED));
}

TEST_F(HttpClientIntegrationTest, ConcurrentRequestsEachGetTheirOwnResponse) {
  auto factory = trustingFactory();
  // Each flight expects a size of its own, 1000 to 1007 bytes, so a response delivered to the
  // wrong handler would be noticed.
  struct Flight {
    std::shared_ptr<EventHandler> handler;
    std::shared_ptr<IRequest> request;
    size_t size;
  };
  std::vector<Flight> flights;
  for (size_t i = 0; i < 8; ++i) {
    Flight flight{std::make_shared<EventHandler>(*threads_), nullptr, 1000 + i};
    flight.request = factory->createRequest(flight.handler, 10000);
    const std::string path = "/bytes/" + std::to_string(flight.size);
    // Odd flights use https and even ones http, so both kinds of transfer overlap.
    flight.request->setUrl(i % 2 ? server_->httpsUrl(path) : server_->httpUrl(path));
    ASSERT_TRUE(flight.request->start());
    flights.push_back(flight);
  }
  // Waiting begins only after all have started. The order of arrival does not matter, since a
  // handler keeps an early response until it is asked for.
  for (auto& flight : flights) {
    auto response = flight.handler->waitForResponse();
    ASSERT_TRUE(response->isOk()) << response->error().message();
    EXPECT_EQ(response->body().size(), flight.size);
  }
}

}  // namespace
}  // namespace Quarn::Http
