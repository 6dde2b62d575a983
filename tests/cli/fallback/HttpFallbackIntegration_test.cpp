// The fallback test against the local HTTP test server (127.0.0.1 only), with
// real threads, raw sockets and libcurl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "cli/fallback/HttpFallbackFlows.h"
#include "platform/http/CurlRequestFactory.h"
#include "platform/http/EventHandler.h"
#include "platform/posix/SocketFactory.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/HttpTestServer.h"
#include "support/platform/Prerequisites.h"

namespace Quarn::Tachymark {
namespace {

using Testing::HttpTestServer;

const Http::ClientIdentity kIdentity{"tachymark", "cli", "linux", "aarch64",
                                     "1.1.1.28-1.c732eb82cf"};

class HttpFallbackIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
    if (HttpTestServer::canStart())
      server_ = new HttpTestServer(
          {"--routes", std::string(TACHYMARK_SOURCE_DIR) + "/tests/support/fallback_routes.py"});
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

  // The requests the server has recorded, oldest first. Each test asks for
  // paths of its own, so the records of other tests do not matter.
  boost::property_tree::ptree recordedRequests() {
    auto handler = std::make_shared<Http::EventHandler>(*threads_);
    auto request = requests_->createRequest(handler, 10000);
    request->setUrl(server_->httpUrl("/_control/requests"));
    request->start();
    // The subtree is returned by value, so the caller's copy outlives the handler and the response
    // it came from.
    return handler->waitForResponse()->bodyTree().get_child("requests");
  }

  LegacyCollaborators collaborators(LegacySampleTable* table) {
    // The context supplies the production collaborators; only the sample table and the download
    // port are then replaced. The table stays owned by the test, which must keep it alive until
    // the flow has returned.
    EngineContext context(threads_, clock_, std::make_shared<SocketFactory>(), requests_);
    LegacyCollaborators made = legacyCollaborators(context, requests_, &out_);
    made.samples = table;
    // The raw download connections take their port from here and not from the server URL, so
    // without this line they would miss the test server.
    made.downloadPort = server_->httpPort();
    return made;
  }

  static HttpTestServer* server_;
  // Declaration order matters: the initializer of requests_ below reads threads_, so threads_ has
  // to be constructed first.
  std::shared_ptr<IThreadFactory> threads_ = std::make_shared<Posix::ThreadFactory>();
  std::shared_ptr<SuiteClock> clock_ =
      std::make_shared<SuiteClock>(SuiteClock::kMonotonic, std::make_shared<Posix::SystemClock>());
  std::shared_ptr<Http::IFactory> requests_ = std::make_shared<Http::CurlRequestFactory>(
      std::make_shared<Http::ClientConfig>(kIdentity), threads_, [] { return std::string(); });
  std::ostringstream out_;
  Testing::ScopedCaptureLogger log_;
};

HttpTestServer* HttpFallbackIntegrationTest::server_ = nullptr;

// Counts exact matches of method and path. A record without one of the two fields makes get()
// throw, which fails the test instead of skipping the record.
size_t countRequests(const boost::property_tree::ptree& requests, const std::string& method,
                     const std::string& path) {
  size_t found = 0;
  for (const auto& entry : requests) {
    if (entry.second.get<std::string>("method") == method &&
        entry.second.get<std::string>("path") == path) {
      ++found;
    }
  }
  return found;
}

TEST_F(HttpFallbackIntegrationTest, LatencyFlowFetchesTheLatencyDocumentPingCountTimes) {
  // The check at the end is on the growth since this count: with three pings the number must be
  // exactly three higher.
  const size_t before = countRequests(recordedRequests(), "GET", "/speedtest/latency.txt");
  EngineContext context(threads_, clock_, std::make_shared<SocketFactory>(), requests_);
  context.getSuite().getEngine().pingCount = 3;
  ServerSelectionResult selection;
  Config::Server server;
  // The flow swaps the last path segment, so upload.php here becomes latency.txt in the same
  // directory.
  server.url = server_->httpUrl("/speedtest/upload.php");
  selection.servers.push_back(server);
  context.setServerSelectionResult(selection);
  AppConfiguration appConfig;
  Result::TestResult result;
  // A negative start value lets the later check for at least 0 prove that the flow stored a
  // measurement.
  result.latency.latencyMs = -1;

  std::vector<Reading> readings;
  std::ostringstream printed;
  EXPECT_EQ(0, CreateHTTPLatencyTestFlow(context, appConfig, requests_, result, &printed,
                                         [&](const Reading& r) { readings.push_back(r); }));

  EXPECT_GE(result.latency.latencyMs, 0.0);
  EXPECT_LT(result.latency.latencyMs, 2000.0);
  // The printed figure is cut, not rounded: 1.7 ms prints as "latency: 1".
  EXPECT_EQ("latency: " + std::to_string(static_cast<int>(result.latency.latencyMs)) + "\n",
            printed.str());
  // The stage's reading, as the outputters of a line-protocol run get it.
  ASSERT_EQ(1u, readings.size());
  EXPECT_EQ(StageType::Latency, readings[0].stageType);
  // The reading carries the latency in thousandths of a millisecond, so 1.5 ms arrives as 1500.
  EXPECT_EQ(result.latency.latencyMs * 1000, static_cast<double>(readings[0].latency));
  EXPECT_FALSE(result.latency.startTime.empty());
  EXPECT_EQ(before + 3, countRequests(recordedRequests(), "GET", "/speedtest/latency.txt"));
}

TEST_F(HttpFallbackIntegrationTest, DownloadRequestsAreRawHttpOnTheThreadsOwnConnections) {
  std::unique_ptr<LegacySampleTable> table(new LegacySampleTable());
  LegacyWorks works;
  // The upload does nothing, so its counters stay at zero and the flow prints "upload: 0". The
  // download work is left at its default, which is the real one.
  works.upload = [](LegacyThreadContext&, const std::shared_ptr<Http::IFactory>&) {};
  Config::Server server;
  server.url = server_->httpUrl("/dl/4096/upload.php");
  Config::Engine engine;
  engine.threadCount = 2;
  engine.testDurationSeconds = 1;
  uint64_t download = 0;
  // The sink keeps the raw rate for the checks and returns it divided by 125, which turns bytes
  // per second into kilobits per second. The flow prints what the sink returns.
  LegacyHttpTest(collaborators(table.get()), works)
      .runThreadsFlow(server, engine, [&](LegacyPhase phase, const LegacyPhaseTotals& totals) {
        if (phase == LegacyPhase::kDownload) download = totals.bytesPerSecond();
        return static_cast<int64_t>(totals.bytesPerSecond() / 125);
      });

  EXPECT_GT(download, 0u);
  EXPECT_EQ("download: " + std::to_string(download / 125) + "\nupload: 0\n", out_.str());
  EXPECT_FALSE(log_->contains("HTTP_DOWNLOAD_ERROR"));
  // Thread numbers start at 0, so this is the second of the two threads reaching its normal end.
  EXPECT_TRUE(log_->contains("End HTTP Download stage on thread:1"));

  size_t downloads = 0;
  for (const auto& entry : recordedRequests()) {
    const auto& request = entry.second;
    if (request.get<std::string>("path") != "/dl/4096/random4000x4000.jpg") continue;
    ++downloads;
    EXPECT_EQ("GET", request.get<std::string>("method"));
    EXPECT_EQ("127.0.0.1", request.get<std::string>("headers.host")) << "no port in Host";
  }
  // Two threads with one request each give the minimum of two; how many more fit into the second
  // depends on the machine.
  EXPECT_GE(downloads, 2u);
}

TEST_F(HttpFallbackIntegrationTest, AServerThatClosesEachConnectionIsReconnected) {
  std::unique_ptr<LegacySampleTable> table(new LegacySampleTable());
  LegacyWorks works;
  works.upload = [](LegacyThreadContext&, const std::shared_ptr<Http::IFactory>&) {};
  Config::Server server;
  server.url = server_->httpUrl("/close/dl/8192/upload.php");
  Config::Engine engine;
  engine.threadCount = 1;
  engine.testDurationSeconds = 1;
  // The sink may be null when a test has no use for the totals.
  LegacyHttpTest(collaborators(table.get()), works).runThreadsFlow(server, engine, nullptr);

  EXPECT_FALSE(log_->contains("HTTP_DOWNLOAD_ERROR"));
  // With a single thread, three requests mean that at least two replacement connections were
  // opened.
  EXPECT_GE(countRequests(recordedRequests(), "GET", "/close/dl/8192/random4000x4000.jpg"), 3u)
      << "each request after the first on a new connection";
  EXPECT_TRUE(log_->contains("connection successful"));
}

TEST_F(HttpFallbackIntegrationTest, BothPhasesFillTheResult) {
  ASSERT_TRUE(allocateLegacySampleTable());
  std::unique_ptr<LegacySampleTable> table(new LegacySampleTable());
  Config::Server server;
  server.url = server_->httpUrl("/dl/65536/upload.php");
  Config::Engine engine;
  engine.threadCount = 2;
  engine.testDurationSeconds = 1;
  // Uploading first fixes the order of the readings and of the printed lines checked below.
  engine.isUploadFirst = true;
  Result::TestResult result;
  // Starts at a value other than the expected 1, so the check below shows that the result sink
  // wrote the field.
  result.uploadMeasureMethod = 2;
  std::vector<Reading> readings;
  // Without a works argument both phases run the real transfers.
  LegacyHttpTest(collaborators(table.get()))
      .runThreadsFlow(server, engine, legacyResultSink(result, clock_, [&](const Reading& r) {
                        readings.push_back(r);
                      }));

  // Each record's three figures agree, and its reading carries the same ones.
  for (const Result::StageRecord* record : {&result.download, &result.uploadClient}) {
    EXPECT_GT(record->bytes, 0);
    EXPECT_GT(record->duration, 0);
    // Duration is in microseconds and speed in bytes per second: 3,000,000 bytes in 2,000,000
    // microseconds give 1,500,000.
    EXPECT_EQ(record->speed, record->bytes * 1000000 / record->duration);
  }
  ASSERT_EQ(2u, readings.size());
  EXPECT_EQ(StageType::Upload, readings[0].stageType);
  EXPECT_EQ(result.uploadClient.bytes, static_cast<int64_t>(readings[0].bytes));
  EXPECT_EQ(StageType::Download, readings[1].stageType);
  EXPECT_EQ(result.download.speed, readings[1].bandwidth);
  EXPECT_EQ(1u, result.uploadMeasureMethod) << "only the client measures this upload";
  EXPECT_EQ("upload: " + std::to_string(result.uploadKbps()) +
                "\ndownload: " + std::to_string(result.downloadKbps()) + "\n",
            out_.str());
  // The upload's closing line has a blank before the thread number where the download's has a
  // colon, so the two texts are not interchangeable.
  EXPECT_TRUE(log_->contains("End HTTP Upload stage on thread 1"));
}

}  // namespace
}  // namespace Quarn::Tachymark
