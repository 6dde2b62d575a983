// Request threading and set-up, with threads held by a ManualThreadFactory and
// transfers that never open a socket (refused protocols).
#include "platform/http/CurlHttpRequest.h"

#include <climits>

#include <gtest/gtest.h>

#include "platform/http/EventHandler.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/FakeHttp.h"
#include "support/platform/ManualThreadFactory.h"

namespace Quarn::Http {
namespace {

using Testing::ManualThreadFactory;
using Testing::RecordingEventHandler;

class CurlRequestTest : public ::testing::Test {
 protected:
  // Reads handler_ at the time of the call, so replacing the member affects later requests only.
  std::shared_ptr<CurlHttpRequest> makeRequest(uint64_t timeoutMillis = 5000) {
    return std::make_shared<CurlHttpRequest>(config_, handler_, timeoutMillis, threads_);
  }

  ClientConfig config_{ClientIdentity{"tachymark", "cli", "linux", "aarch64", "1.0-1"}};
  // start() only queues its work here. Nothing is transferred or delivered until the test calls
  // runAll(), which lets it look at a request while it counts as running.
  std::shared_ptr<ManualThreadFactory> threads_ = std::make_shared<ManualThreadFactory>();
  std::shared_ptr<RecordingEventHandler> handler_ = std::make_shared<RecordingEventHandler>();
  Testing::ScopedCaptureLogger logger_;
};

TEST(CurlTimeoutTest, ZeroIsTheShortestNotNone) {
  // libcurl takes a time-out of 0 as no limit at all, so 0 has to become 1 ms. Its option is a
  // long, so larger values are held at LONG_MAX instead of wrapping.
  EXPECT_EQ(CurlHttpRequest::curlTimeout(0), 1);
  EXPECT_EQ(CurlHttpRequest::curlTimeout(1), 1);
  EXPECT_EQ(CurlHttpRequest::curlTimeout(30000), 30000);
  EXPECT_EQ(CurlHttpRequest::curlTimeout(UINT64_MAX), LONG_MAX);
}

TEST_F(CurlRequestTest, SetUpSucceedsAndIdentifiersDiffer) {
  auto first = makeRequest();
  auto second = makeRequest();
  EXPECT_TRUE(first->isValid());
  EXPECT_EQ(first->getId().size(), 36u);
  EXPECT_NE(first->getId(), second->getId());
  EXPECT_TRUE(logger_->lines().empty());
}

TEST_F(CurlRequestTest, OnlyHttpAndHttpsAreFetched) {
  // Each would read a local file or open a socket if the protocol were allowed.
  const char* urls[] = {"file:///etc/hostname", "ftp://127.0.0.1:9/x", "gopher://127.0.0.1:9/",
                        "dict://127.0.0.1:9/x", "telnet://127.0.0.1:9"};
  for (const char* url : urls) {
    auto request = makeRequest();
    // Setting the URL and starting both succeed; a refused protocol shows up only as the error in
    // the delivered response.
    ASSERT_TRUE(request->setUrl(url));
    ASSERT_TRUE(request->start());
    threads_->runAll();
    ASSERT_EQ(handler_->deliveries().size(), 1u) << url;
    auto response = handler_->deliveries()[0].response;
    EXPECT_FALSE(response->isOk()) << url;
    EXPECT_EQ(response->error().subCode(), static_cast<uint32_t>(CURLE_UNSUPPORTED_PROTOCOL))
        << url;
    EXPECT_EQ(response->body(), "");
    // A new recorder for the next URL keeps the count of one and the index 0 above tied to that
    // pass's own request.
    handler_ = std::make_shared<RecordingEventHandler>();
  }
}

TEST_F(CurlRequestTest, FailureLogsUrlNameAndLibcurlText) {
  auto request = makeRequest();
  request->setUrl("file:///nothing");
  request->start();
  threads_->runAll();
  std::vector<std::string> warnings;
  for (const auto& line : logger_->lines()) {
    if (line.level == LogWarning) warnings.push_back(line.message);
  }
  // The whole list is compared, so the order matters and a further warning would fail the test as
  // well.
  const std::vector<std::string> expected = {
      "Failure during HTTP request (effective url: file:///nothing)", "UnknownException",
      curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)};
  EXPECT_EQ(warnings, expected);
  EXPECT_EQ(handler_->deliveries().at(0).requestId, request->getId());
}

TEST_F(CurlRequestTest, ThreadThatCannotStartDeliversAFailureAtOnce) {
  auto request = makeRequest();
  request->setUrl("file:///nothing");
  threads_->failNextThreads(1);
  // start() still returns true: the failure goes to the handler, before start() returns, and not
  // into the return value. A caller that got true can therefore wait for a response in this case
  // too.
  EXPECT_TRUE(request->start());
  ASSERT_EQ(handler_->deliveries().size(), 1u);
  auto failed = handler_->deliveries()[0].response;
  EXPECT_FALSE(failed->isOk());
  EXPECT_EQ(failed->error().subCode(), static_cast<uint32_t>(CURLE_FAILED_INIT));
  EXPECT_EQ(failed->statusCode(), 0);
  EXPECT_TRUE(logger_->contains("Failed to start thread for HTTP request"));

  // The request is idle again and can be started once threads are available.
  EXPECT_TRUE(request->start());
  // Only the second start got a thread, so one runs, and the total of two is the earlier failure
  // plus this transfer.
  EXPECT_EQ(threads_->runAll(), 1);
  EXPECT_EQ(handler_->deliveries().size(), 2u);
}

TEST_F(CurlRequestTest, WaiterIsWokenWhenNoThreadCanStart) {
  auto waiter = std::make_shared<EventHandler>(*threads_);
  auto request = std::make_shared<CurlHttpRequest>(config_, waiter, 1000, threads_);
  // The real waiting handler is used here because a lost failure would leave waitForResponse()
  // with nothing to wake it.
  threads_->failNextThreads(1);
  request->start();
  auto response = waiter->waitForResponse();  // returns at once: the failure is already there
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->isOk());
}

TEST_F(CurlRequestTest, SecondStartWhileRunningIsRefused) {
  auto request = makeRequest();
  request->setUrl("file:///nothing");
  ASSERT_TRUE(request->start());
  // The refused start must leave the first one alone: below, one thread is still pending and one
  // response arrives.
  EXPECT_FALSE(request->start());
  EXPECT_TRUE(logger_->contains("second start refused"));
  // Nor may a running request be reconfigured.
  EXPECT_FALSE(request->setUrl("http://127.0.0.1:9/"));
  EXPECT_FALSE(request->setMethod(kMethodPost));
  EXPECT_FALSE(request->setPostData("x", "text/plain"));
  EXPECT_FALSE(request->setMaxResponseSize(10));
  EXPECT_FALSE(request->setTimeout(10));
  EXPECT_EQ(threads_->pendingCount(), 1u);

  EXPECT_EQ(threads_->runAll(), 1);
  EXPECT_EQ(handler_->deliveries().size(), 1u);
  // Once the response is out it may start again.
  EXPECT_TRUE(request->start());
  EXPECT_EQ(threads_->runAll(), 1);
  EXPECT_EQ(handler_->deliveries().size(), 2u);
}

TEST_F(CurlRequestTest, HandlerMayRestartFromItsCallback) {
  auto request = makeRequest();
  request->setUrl("file:///nothing");
  std::weak_ptr<CurlHttpRequest> weak = request;
  bool restarted = false;
  handler_->setHook([&](const RecordingEventHandler::Delivery&) {
    // The restarted transfer calls this hook again; without the flag each delivery would start
    // another transfer and runAll() would not come to an end.
    if (restarted) return;
    restarted = true;
    auto self = weak.lock();
    ASSERT_TRUE(self);
    // This can succeed only if the request stops counting as running before it calls its handler;
    // otherwise it would be refused as a second start.
    EXPECT_TRUE(self->start());
  });
  request->start();
  // The count is two because runAll() also runs the thread that was added while it was working.
  EXPECT_EQ(threads_->runAll(), 2);
  EXPECT_EQ(handler_->deliveries().size(), 2u);
}

TEST_F(CurlRequestTest, TheThreadKeepsTheRequestAlive) {
  auto request = makeRequest();
  request->setUrl("file:///nothing");
  std::weak_ptr<CurlHttpRequest> weak = request;
  request->start();
  // The queued thread work is now the only owner. It has to hold a strong reference until the
  // delivery is done and then let go, or the request would either vanish in mid-transfer or leak.
  request.reset();
  EXPECT_FALSE(weak.expired());
  threads_->runAll();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(handler_->deliveries().size(), 1u);
}

TEST_F(CurlRequestTest, InvalidMethodIsRefusedAndLogged) {
  auto request = makeRequest();
  EXPECT_FALSE(request->setMethod(2));
  EXPECT_TRUE(logger_->contains("Invalid method provided for HTTP request"));
  EXPECT_TRUE(request->setMethod(kMethodPost));
  EXPECT_TRUE(request->setMethod(kMethodGet));
  // A negative cap is accepted and means no limit, unlike 0, which allows only an empty body.
  EXPECT_TRUE(request->setMaxResponseSize(-1));
  EXPECT_TRUE(request->isValid());
}

}  // namespace
}  // namespace Quarn::Http
