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
  // The member initializers below have already run here, so clock_ and threads_ exist. Both works
  // take their time, lock and threads from flow_, which context_ refers to by plain pointer; flow_
  // is declared before context_ and so outlives it.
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
    // The lambda copies status, body and millis because it runs long after answer() has returned.
    // The clock counts microseconds, hence the factor 1000.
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
  // Each waits at most what is left of the phase's 15 s, rounded up.
  const uint64_t timeouts[] = {15000, 14970, 14959, 14933};
  for (size_t i = 0; i < started.size(); ++i) {
    const Testing::RecordedRequest& request = started[i];
    EXPECT_EQ("http://speed.example:8080/speedtest/latency.txt", request.url);
    EXPECT_EQ(Http::kMethodGet, request.method);
    EXPECT_EQ(timeouts[i], request.timeoutMillis);
    EXPECT_EQ(65536, request.maxResponseSize);  // the document is a few bytes
  }
  EXPECT_TRUE(log_->contains("Start HTTP Latency stage on thread 1"));
  EXPECT_TRUE(log_->contains("HTTP Latency stage - Thread: 1, Time elapsed: 25"));
  EXPECT_TRUE(log_->contains("HTTP Latency stage - Thread: 1, Latency: 20"));
  EXPECT_TRUE(log_->contains("End HTTP Latency stage on thread 1"));
}

// However many pings are asked for, the phase ends within its 15 s: each ping
// waits only what is left of it, and its figure is the pings it had.
TEST_F(LegacyHttpWorksTest, TheLatencyPhaseEndsWithinItsBound) {
  struct Case {
    uint64_t answerMillis;  // what the server takes for each ping
    int64_t pingCount;
    uint32_t latency;
    std::vector<uint64_t> timeouts;  // of each request started
  } cases[] = {
      {14000, 5, 14000, {15000, 1000}},
      {4000, 100, 4000, {15000, 11000, 7000, 3000}},
      {5000, 255, 5000, {15000, 10000, 5000}},
      // A series inside the bound is whole: no warning.
      {2000, 5, 2000, {15000, 13000, 11000, 9000, 7000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.answerMillis) + " ms x " + std::to_string(c.pingCount));
    Testing::ScopedCaptureLogger log;
    Testing::FakeRequestFactory requests;
    const uint64_t start = clock_->monotonicNow();
    requests.setResponder([&](const Testing::RecordedRequest& request) {
      if (request.timeoutMillis < c.answerMillis) {
        clock_->advance(request.timeoutMillis * 1000);
        return FakeResponse::failure(28);
      }
      clock_->advance(c.answerMillis * 1000);
      return std::make_shared<FakeResponse>(200, "test=test");
    });
    context_.pingCount = c.pingCount;
    legacyLatencyWork(context_, std::shared_ptr<Http::IFactory>(&requests, [](auto*) {}));

    EXPECT_EQ(c.latency, context_.latencyResultMs);
    std::vector<uint64_t> timeouts;
    for (const auto& request : requests.started()) timeouts.push_back(request.timeoutMillis);
    EXPECT_EQ(c.timeouts, timeouts);
    EXPECT_LE(clock_->monotonicNow() - start, 15000000u);
    const uint64_t answered = 15000 / c.answerMillis;
    const bool cut = static_cast<int64_t>(answered) < c.pingCount;
    EXPECT_EQ(cut, log->contains("HTTP Latency stage - Thread: 1, the latency phase ended after "
                                 "15 s with " +
                                 std::to_string(answered) + " of " + std::to_string(c.pingCount) +
                                 " pings; the latency is their average"));
    EXPECT_TRUE(log->contains("End HTTP Latency stage on thread 1"));
  }
}

TEST_F(LegacyHttpWorksTest, NoPingsSendNothingAndGiveZero) {
  context_.pingCount = 0;
  // A value other than zero beforehand shows that the work itself writes the 0. With no pings
  // there is no count to divide by, and the result must still be defined.
  context_.latencyResultMs = 99;
  legacyLatencyWork(context_, requests_);
  EXPECT_EQ(0u, context_.latencyResultMs);
  EXPECT_TRUE(requests_->started().empty());
}

TEST_F(LegacyHttpWorksTest, UploadBodyHas199EntriesOfFiller) {
  const std::string body = legacyUploadBody();
  // Each entry is "&entry", its number, "=" and 1000 filler characters. That makes 199 * 1007 =
  // 200393 bytes, plus 9 + 180 + 300 = 489 digits for the numbers 1 to 199, together 200882.
  EXPECT_EQ(200882u, body.size());
  EXPECT_EQ(0u, body.find("&entry1=ABCDEFGHIJ"));
  EXPECT_NE(std::string::npos, body.find("&entry199="));
  EXPECT_EQ(std::string::npos, body.find("&entry200="));
  // The 10 is the length of "&entry199=", so what remains after the last key is the filler alone.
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
  // The byte count comes from the size each answer reports, here chosen equal to the real body
  // length, and is summed over the four posts.
  EXPECT_EQ(4u * 200882, context_.bytes);
  EXPECT_EQ(1200u, context_.elapsedMs);
  // The divisor is the elapsed time plus one, 1201 and not 1200, giving 669049 bytes per second.
  // The product 803528000 still fits the 32-bit unsigned arithmetic used here.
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
  // Also becomes the test's name suffix, so it must be unique and made of characters GoogleTest
  // accepts there.
  const char* name;
  // Prepares the request factory inside the child process, just before the work starts.
  std::function<void(Testing::FakeRequestFactory&)> script;
  // Chooses legacyUploadWork when true, legacyLatencyWork when false.
  bool upload;
  // A regular expression searched for in the child's stderr, so literal parentheses need escaping.
  const char* logged;
};

// Test lists and failure messages show a case by its name.
void PrintTo(const FatalCase& c, std::ostream* out) { *out << c.name; }

// Derives from the bare parameter class, since the fixture's objects would exist only in the
// parent. GoogleTest runs suites whose names end in DeathTest before the others.
class LegacyHttpWorksDeathTest : public ::testing::TestWithParam<FatalCase> {};

TEST_P(LegacyHttpWorksDeathTest, EndsTheProcess) {
  // In this style the child starts the test binary afresh and runs only this test up to the
  // statement, rather than going on from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FatalCase& c = GetParam();
  // Only the exit status and stderr come back from the child. The logger that writes to stderr is
  // therefore installed inside the statement, or the pattern would have nothing to match. A work
  // that returned normally would fail the test.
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

// Queues a single answer. That is enough even with a pingCount of 3, because the first bad answer
// ends the process.
std::function<void(Testing::FakeRequestFactory&)> reply(int64_t status, const std::string& body) {
  return [=](Testing::FakeRequestFactory& requests) {
    requests.enqueue(std::make_shared<FakeResponse>(status, body));
  };
}

// Takes libcurl result codes: the cases below use 28 for a time-out and 6 for a host that does not
// resolve, and expect the matching exception names.
std::function<void(Testing::FakeRequestFactory&)> failure(uint32_t curlCode) {
  return [=](Testing::FakeRequestFactory& requests) {
    requests.enqueue(FakeResponse::failure(curlCode));
  };
}

// Queues no answer, because the expected error arises while the request is being set up.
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
        // Only the phase's end makes a failed ping a cut: before it, it is the error.
        FatalCase{"LatencyLaterPingRefused",
                  [](Testing::FakeRequestFactory& requests) {
                    requests.enqueue(std::make_shared<FakeResponse>(200, "test=test"));
                    requests.enqueue(FakeResponse::failure(7));
                  },
                  false, "HTTPLatency - .* \\(Network is unreachable\\)"},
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
