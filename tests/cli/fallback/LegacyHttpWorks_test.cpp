#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cli/fallback/LegacyTestStage.h"
#include "support/cli/FallbackFakes.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/FakeClock.h"
#include "support/platform/FakeHttp.h"

namespace Quarn::Tachymark {
namespace {

using Testing::FakeResponse;

// The latency and upload works over the fake request factory, which answers on
// the work's own thread; each answer may advance the fake clock.
class LegacyHttpWorksTest : public ::testing::Test {
 protected:
  LegacyHttpWorksTest() {
    flow_.threads = threads_;
    flow_.clock = std::make_shared<SuiteClock>(SuiteClock::kMonotonic, clock_);
    flow_.lock = threads_->createLock();
    context_.flow = &flow_;
    context_.threadIndex = 1;
    context_.serverUrl = "http://speed.example:8080/speedtest/upload.php";
    context_.baseUrl = "http://speed.example:8080/speedtest/";
    context_.durationSeconds = 1;
    context_.pingCount = 4;
  }

  // Every request is answered with `status` and `body` after `millis` of the fake clock.
  void answer(int64_t status, const std::string& body, uint64_t millis) {
    requests_->setResponder([=](const Testing::RecordedRequest&) {
      clock_->advance(millis * 1000);
      return std::make_shared<FakeResponse>(status, body);
    });
  }

  std::shared_ptr<Testing::FakeClock> clock_ = std::make_shared<Testing::FakeClock>(0, 1000000);
  std::shared_ptr<Testing::CooperativeThreadFactory> threads_ =
      std::make_shared<Testing::CooperativeThreadFactory>();
  std::shared_ptr<Testing::FakeRequestFactory> requests_ =
      std::make_shared<Testing::FakeRequestFactory>();
  LegacyFlowState flow_;
  LegacyThreadContext context_;
  Testing::ScopedCaptureLogger log_;
};

TEST_F(LegacyHttpWorksTest, LatencyIsTheMeanOfPingCountRequestsOfOneRequestObject) {
  int call = 0;
  const uint64_t millis[] = {30, 10, 25, 18};
  requests_->setResponder([&](const Testing::RecordedRequest&) {
    clock_->advance(millis[call++] * 1000 + 999);  // part milliseconds are dropped
    return std::make_shared<FakeResponse>(200, "test=test");
  });
  legacyLatencyWork(context_, requests_);

  EXPECT_EQ(20u, context_.latencyResultMs);  // (30 + 10 + 25 + 18) / 4, truncated
  EXPECT_EQ(83u, context_.elapsedMs);
  EXPECT_EQ(1u, requests_->createdCount());
  const auto started = requests_->started();
  ASSERT_EQ(4u, started.size());
  for (const auto& request : started) {
    EXPECT_EQ("http://speed.example:8080/speedtest/latency.txt", request.url);
    EXPECT_EQ(Http::kMethodGet, request.method);
    EXPECT_EQ(15000u, request.timeoutMillis);
    EXPECT_EQ(65536, request.maxResponseSize);  // the document is a few bytes
  }
  EXPECT_TRUE(log_->contains("Start HTTP Latency stage on thread 1"));
  EXPECT_TRUE(log_->contains("HTTP Latency stage - Thread: 1, Time elapsed: 25"));
  EXPECT_TRUE(log_->contains("HTTP Latency stage - Thread: 1, Latency: 20"));
  EXPECT_TRUE(log_->contains("End HTTP Latency stage on thread 1"));
}

TEST_F(LegacyHttpWorksTest, NoPingsSendNothingAndGiveZero) {
  context_.pingCount = 0;
  context_.latencyResultMs = 99;
  legacyLatencyWork(context_, requests_);
  EXPECT_EQ(0u, context_.latencyResultMs);
  EXPECT_TRUE(requests_->started().empty());
}

TEST_F(LegacyHttpWorksTest, UploadBodyHas199EntriesOfFiller) {
  const std::string body = legacyUploadBody();
  EXPECT_EQ(200882u, body.size());
  EXPECT_EQ(0u, body.find("&entry1=ABCDEFGHIJ"));
  EXPECT_NE(std::string::npos, body.find("&entry199="));
  EXPECT_EQ(std::string::npos, body.find("&entry200="));
  EXPECT_EQ(1000u, body.size() - body.rfind("&entry199=") - 10) << "the last entry is whole";
}

TEST_F(LegacyHttpWorksTest, UploadRepeatsOnePostAndCountsTheReportedSizes) {
  answer(200, "size=200882", 300);
  legacyUploadWork(context_, requests_);

  // At 300, 600 and 900 ms another upload follows; at 1200 ms the second is over.
  const auto started = requests_->started();
  ASSERT_EQ(4u, started.size());
  EXPECT_EQ(1u, requests_->createdCount());
  for (const auto& request : started) {
    EXPECT_EQ("http://speed.example:8080/speedtest/upload.php", request.url);
    EXPECT_EQ(Http::kMethodPost, request.method);
    EXPECT_EQ("", request.contentType) << "no Content-Type of the request's own";
    EXPECT_EQ(legacyUploadBody(), request.body);
    EXPECT_EQ(1000u, request.timeoutMillis);
    EXPECT_EQ(65536, request.maxResponseSize);
  }
  EXPECT_EQ(4u * 200882, context_.bytes);
  EXPECT_EQ(1200u, context_.elapsedMs);
  EXPECT_EQ(4u * 200882 * 1000 / 1201, context_.uploadBandwidth);
  EXPECT_TRUE(
      log_->contains("Begin HTTP Upload of http://speed.example:8080/speedtest/upload.php"));
  EXPECT_TRUE(log_->contains("End HTTP Upload stage on thread 1"));
}

TEST_F(LegacyHttpWorksTest, UploadAlwaysSendsOnceAndReadsTheFirstSize) {
  context_.durationSeconds = 0;
  answer(200, "ok\nsize=42&size=7", 0);
  legacyUploadWork(context_, requests_);
  EXPECT_EQ(1u, requests_->started().size());
  EXPECT_EQ(200882u, context_.bytes);
  EXPECT_TRUE(log_->contains("the server reported 42 bytes for a body of 200882 bytes"));
}

// A POST that completed delivered its whole body: a size above it or below it
// cannot be true, so the body counts, with one warning, however often it comes.
TEST_F(LegacyHttpWorksTest, UploadCountsTheBodyOfEachCompletedRequest) {
  struct Case {
    const char* reply;
    bool warned;
  } cases[] = {
      {"size=2147483647", true}, {"size=200883", true}, {"size=200882", false},
      {"size=200881", true},     {"size=1000", true},   {"size=1", true},
  };
  for (const Case& c : cases) {
    Testing::ScopedCaptureLogger log;
    context_.bytes = 0;
    answer(200, c.reply, 300);
    legacyUploadWork(context_, requests_);
    EXPECT_EQ(4u * 200882, context_.bytes) << c.reply;
    size_t warnings = 0;
    for (const auto& line : log->lines()) warnings += line.level == LogWarning ? 1 : 0;
    EXPECT_EQ(c.warned ? 1u : 0u, warnings) << c.reply;
    if (c.warned) {
      const std::string reported = std::string(c.reply).substr(5);
      EXPECT_TRUE(log->contains("HTTP Upload stage - Thread: 1, the server reported " + reported +
                                " bytes for a body of 200882 bytes; the bytes sent are counted "
                                "instead"))
          << c.reply;
    }
  }
}

// Each failure ends the process with status 2 and its logged context, message and name.
struct FatalCase {
  const char* name;
  std::function<void(Testing::FakeRequestFactory&)> script;
  bool upload;
  const char* logged;
};

// Test lists and failure messages show a case by its name.
void PrintTo(const FatalCase& c, std::ostream* out) { *out << c.name; }

class LegacyHttpWorksDeathTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(LegacyHttpWorksDeathTest, EndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FatalCase& c = GetParam();
  EXPECT_EXIT(
      {
        setEngineLogger(std::make_shared<Testing::StderrLogger>());
        auto threads = std::make_shared<Testing::CooperativeThreadFactory>();
        auto requests = std::make_shared<Testing::FakeRequestFactory>();
        LegacyFlowState flow;
        flow.threads = threads;
        flow.clock = std::make_shared<SuiteClock>(SuiteClock::kMonotonic,
                                                  std::make_shared<Testing::FakeClock>(0, 1));
        flow.lock = threads->createLock();
        LegacyThreadContext context;
        context.flow = &flow;
        context.serverUrl = "http://speed.example/speedtest/upload.php";
        context.baseUrl = "http://speed.example/speedtest/";
        context.durationSeconds = 1;
        context.pingCount = 3;
        c.script(*requests);
        if (c.upload) {
          legacyUploadWork(context, requests);
        } else {
          legacyLatencyWork(context, requests);
        }
      },
      ::testing::ExitedWithCode(2), c.logged);
}

std::function<void(Testing::FakeRequestFactory&)> reply(int64_t status, const std::string& body) {
  return [=](Testing::FakeRequestFactory& requests) {
    requests.enqueue(std::make_shared<FakeResponse>(status, body));
  };
}

std::function<void(Testing::FakeRequestFactory&)> failure(uint32_t curlCode) {
  return [=](Testing::FakeRequestFactory& requests) {
    requests.enqueue(FakeResponse::failure(curlCode));
  };
}

std::function<void(Testing::FakeRequestFactory&)> failedSetter() {
  return [](Testing::FakeRequestFactory& requests) { requests.failNextSetters(1); };
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LegacyHttpWorksDeathTest,
    ::testing::Values(
        FatalCase{"LatencyNotFound", reply(404, "missing"), false,
                  "HTTPLatency - Latency document not found \\(HTTP_LATENCY_ERROR\\)"},
        FatalCase{"LatencyOtherStatus", reply(500, "oops"), false,
                  "HTTPLatency - Cannot retrieve latency document \\(HTTP_LATENCY_ERROR\\)"},
        FatalCase{"LatencyEmptyBody", reply(200, ""), false,
                  "HTTPLatency - Error reading HTTP response \\(HTTP_LATENCY_ERROR\\)"},
        FatalCase{"LatencyTimeout", failure(28), false, "HTTPLatency - .* \\(TimeoutException\\)"},
        FatalCase{"LatencyConstruction", failedSetter(), false,
                  "HTTPLatency - HTTP request construction failed \\(RequestConstructionError\\)"},
        FatalCase{"UploadNotFound", reply(404, "missing"), true,
                  "HTTPUpload - Upload document not found \\(HTTP_UPLOAD_ERROR\\)"},
        FatalCase{"UploadOtherStatus", reply(302, ""), true,
                  "HTTPUpload - Cannot retrieve upload document \\(HTTP_UPLOAD_ERROR\\)"},
        FatalCase{"UploadSizeZero", reply(200, "size=0"), true,
                  "HTTPUpload - Error reading HTTP response \\(HTTP_UPLOAD_ERROR\\)"},
        FatalCase{"UploadNoSize", reply(200, "received"), true,
                  "HTTPUpload - Error reading HTTP response \\(HTTP_UPLOAD_ERROR\\)"},
        FatalCase{"UploadSizeNotANumber", reply(200, "size=lots"), true,
                  "HTTPUpload - Error reading HTTP response \\(HTTP_UPLOAD_ERROR\\)"},
        FatalCase{"UploadSizeTooLarge", reply(200, "size=2147483648"), true,
                  "HTTPUpload - Error reading HTTP response \\(HTTP_UPLOAD_ERROR\\)"},
        FatalCase{"UploadHostNotFound", failure(6), true,
                  "HTTPUpload - .* \\(HostNotFoundException\\)"},
        FatalCase{"UploadConstruction", failedSetter(), true,
                  "HTTPUpload - HTTP request construction failed \\(RequestConstructionError\\)"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Quarn::Tachymark
