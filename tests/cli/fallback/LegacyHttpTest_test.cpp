#include "cli/fallback/LegacyHttpTest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli/FallbackFakes.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/FakeClock.h"
#include "support/platform/FakeHttp.h"
#include "support/platform/FakeSocketFactory.h"

namespace Quarn::Tachymark {
namespace {

std::string response(size_t bytes) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n" +
         std::string(bytes, 'j');
}

// The flows over fakes only: threads run cooperatively on the test's thread, in
// creation order, when the flow waits for them.
class LegacyFlowTest : public ::testing::Test {
 protected:
  struct WorkCall {
    LegacyPhase phase;
    uint32_t thread;
    uint32_t needsConnect;
    bool connected;
    uint16_t port;
    uint64_t bytesAtStart;
  };

  LegacyFlowTest() {
    // The table is created without an initializer, so its counts would be indeterminate until this
    // clears them.
    std::memset(table_.get(), 0, sizeof *table_);
    sockets_->addHost("speed.example", {"127.0.0.1"});
    // The port 8080 is there to be told apart from port 80, which the raw download connections
    // use.
    server_.url = "http://speed.example:8080/speedtest/upload.php";
    engine_.threadCount = 2;
    engine_.testDurationSeconds = 2;
    engine_.isSuperSpeedEnabled = false;
    engine_.pingCount = 4;
  }

  LegacyCollaborators collaborators() {
    LegacyCollaborators made;
    made.threads = threads_;
    made.clock = std::make_shared<SuiteClock>(SuiteClock::kMonotonic, clock_);
    made.socketFactory = sockets_;
    made.requests = requests_;
    made.samples = table_.get();
    made.out = &out_;
    return made;
  }

  // Works that record how they were called and leave fixed counters: thread i
  // moves (i + 1) * 1,000,000 bytes down and half that up, in two seconds.
  LegacyWorks stubs() {
    LegacyWorks works;
    auto stub = [this](LegacyPhase phase) {
      return [this, phase](LegacyThreadContext& context, const std::shared_ptr<Http::IFactory>&) {
        uint64_t bytesAtStart = 0;
        {
          ScopedLock guard(context.flow->lock);
          bytesAtStart = context.bytes;
          context.bytes =
              (context.threadIndex + 1) * (phase == LegacyPhase::kDownload ? 1000000 : 500000);
          context.elapsedMs = 2000;
        }
        calls_.push_back({phase, context.threadIndex, context.needsConnect,
                          context.connection != nullptr, context.port, bytesAtStart});
      };
    };
    works.download = stub(LegacyPhase::kDownload);
    works.upload = stub(LegacyPhase::kUpload);
    return works;
  }

  // The stubs, but each download thread ends as `ends` says: with a failure
  // reason (empty: the time ran out) and the body bytes it received.
  LegacyWorks downloadsEndingWith(std::vector<std::pair<std::string, uint64_t>> ends) {
    LegacyWorks works = stubs();
    works.download = [ends](LegacyThreadContext& context, const std::shared_ptr<Http::IFactory>&) {
      const auto& end = ends.at(context.threadIndex);
      ScopedLock guard(context.flow->lock);
      context.bytes = end.second;
      context.elapsedMs = end.second > 0 ? 2000 : 0;
      context.downloadFailure = end.first;
    };
    return works;
  }

  // Stores the rate in bytes per second and returns kilobits per second for printing: 1,500,000 /
  // 125 is 12000.
  LegacySpeedSink recordingSink() {
    return [this](LegacyPhase phase, const LegacyPhaseTotals& totals) {
      speeds_.push_back({phase, totals.bytesPerSecond()});
      return static_cast<int64_t>(totals.bytesPerSecond() / 125);
    };
  }

  std::shared_ptr<Testing::CooperativeThreadFactory> threads_ =
      std::make_shared<Testing::CooperativeThreadFactory>();
  std::shared_ptr<Testing::FakeClock> clock_ = std::make_shared<Testing::FakeClock>(0, 1000000);
  std::shared_ptr<Testing::FakeSocketFactory> sockets_ =
      std::make_shared<Testing::FakeSocketFactory>();
  std::shared_ptr<Testing::FakeRequestFactory> requests_ =
      std::make_shared<Testing::FakeRequestFactory>();
  std::unique_ptr<LegacySampleTable> table_{new LegacySampleTable};
  std::ostringstream out_;
  std::vector<WorkCall> calls_;
  std::vector<std::pair<LegacyPhase, uint64_t>> speeds_;
  Config::Server server_;
  Config::Engine engine_;
  Testing::ScopedCaptureLogger log_;
};

TEST_F(LegacyFlowTest, DownloadPhaseRunsFirstOnConnectedThreadsThenUpload) {
  LegacyHttpTest(collaborators(), stubs()).runThreadsFlow(server_, engine_, recordingSink());

  EXPECT_EQ("download: 12000\nupload: 6000\n", out_.str());
  ASSERT_EQ(2u, speeds_.size());
  EXPECT_EQ(LegacyPhase::kDownload, speeds_[0].first);
  EXPECT_EQ(1500000u, speeds_[0].second);  // 3,000,000 bytes in 2 s
  EXPECT_EQ(LegacyPhase::kUpload, speeds_[1].first);
  EXPECT_EQ(750000u, speeds_[1].second);

  ASSERT_EQ(4u, calls_.size());
  for (int i = 0; i < 4; ++i) {
    const WorkCall& call = calls_[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(i < 2 ? LegacyPhase::kDownload : LegacyPhase::kUpload, call.phase);
    EXPECT_EQ(static_cast<uint32_t>(i % 2), call.thread);
    EXPECT_EQ(i < 2 ? 1u : 0u, call.needsConnect);
    EXPECT_TRUE(call.connected) << "connected before the download; kept for the upload";
    EXPECT_EQ(80, call.port) << "the URL's port is not the download's";
    EXPECT_EQ(0u, call.bytesAtStart) << "counters start at zero in each phase";
  }
  const auto connections = sockets_->connectionCalls();
  ASSERT_EQ(2u, connections.size()) << "one raw connection per thread, opened once";
  for (const auto& connection : connections) {
    EXPECT_EQ("127.0.0.1", connection.address);
    EXPECT_EQ(80, connection.port);
    EXPECT_TRUE(connection.connection->closed());
  }
  EXPECT_TRUE(log_->contains("Started thread 1"));
  EXPECT_TRUE(log_->contains("2 threads completed successfully"));
  EXPECT_EQ(0u, threads_->pendingCount());
}

TEST_F(LegacyFlowTest, UploadFirstConnectsOnlyForTheLaterDownload) {
  engine_.isUploadFirst = true;
  LegacyHttpTest(collaborators(), stubs()).runThreadsFlow(server_, engine_, recordingSink());

  EXPECT_EQ("upload: 6000\ndownload: 12000\n", out_.str());
  ASSERT_EQ(4u, calls_.size());
  EXPECT_EQ(LegacyPhase::kUpload, calls_[0].phase);
  EXPECT_EQ(0u, calls_[0].needsConnect);
  EXPECT_FALSE(calls_[0].connected);
  EXPECT_EQ(LegacyPhase::kDownload, calls_[2].phase);
  EXPECT_EQ(1u, calls_[2].needsConnect);
  EXPECT_TRUE(calls_[2].connected);
}

TEST_F(LegacyFlowTest, ThePrintedFigureIsTheSinks) {
  engine_.threadCount = 1;
  LegacyHttpTest(collaborators(), stubs())
      .runThreadsFlow(server_, engine_, [](LegacyPhase phase, const LegacyPhaseTotals&) {
        // The values have nothing to do with the counters, so the output shows that the flow
        // prints the sink's answer as it is, even when negative.
        return phase == LegacyPhase::kDownload ? int64_t{77} : int64_t{-1};
      });
  EXPECT_EQ("download: 77\nupload: -1\n", out_.str());
}

TEST_F(LegacyFlowTest, SamplingEndsWithOnePassAfterTheWorkers) {
  LegacyHttpTest(collaborators(), stubs()).runThreadsFlow(server_, engine_, recordingSink());
  // The upload phase's table: each thread's final counters, sampled once.
  EXPECT_EQ(1u, table_->counts[0]);
  EXPECT_EQ(1u, table_->counts[1]);
  EXPECT_EQ(1000000u, table_->samples[1][0].bytes);
  EXPECT_EQ(2000u, table_->samples[1][0].elapsedMs);
  EXPECT_TRUE(log_->contains("[1] collected bytes:1000000 after:2000"));
  EXPECT_TRUE(clock_->sleeps().empty()) << "sampling was already off when the sampler ran";
}

// Ten threads in two phases make 20 work calls. The 22 threads created are those plus one sampler
// for each phase.
TEST_F(LegacyFlowTest, MoreThreadsThanTheTableHoldsRunAsTen) {
  engine_.threadCount = 12;
  LegacyHttpTest(collaborators(), stubs()).runThreadsFlow(server_, engine_, recordingSink());
  EXPECT_EQ(20u, calls_.size());
  EXPECT_EQ(22, threads_->createdCount());
  EXPECT_TRUE(log_->contains("HTTP test runs at most 10 threads, not 12"));
  // The threads move 1 to 10 million bytes, 55 million together, in two seconds.
  EXPECT_EQ(55u * 1000000 / 2, speeds_[0].second);
}

TEST_F(LegacyFlowTest, ADownloadWhereSomeThreadsReceivedDataKeepsItsFigure) {
  LegacyHttpTest(collaborators(),
                 downloadsEndingWith({{kLegacyReadError, 0}, {std::string(), 1000000}}))
      .runThreadsFlow(server_, engine_, recordingSink());
  EXPECT_EQ("download: 4000\nupload: 6000\n", out_.str());
}

TEST_F(LegacyFlowTest, LatencyFlowRunsOnTheCallingThreadAndPrintsTheMean) {
  requests_->setResponder([this](const Testing::RecordedRequest&) {
    clock_->advance(21000);
    return std::make_shared<Testing::FakeResponse>(200, "test=test");
  });
  EXPECT_EQ(21u, LegacyHttpTest(collaborators()).runLatencyFlow(server_, engine_));
  EXPECT_EQ("latency: 21\n", out_.str());
  ASSERT_EQ(4u, requests_->started().size());
  EXPECT_EQ("http://speed.example:8080/speedtest/latency.txt", requests_->started()[0].url);
  EXPECT_EQ(0, threads_->createdCount());
  EXPECT_TRUE(sockets_->connectionCalls().empty());
  EXPECT_EQ(std::vector<std::string>{"speed.example"}, sockets_->lookups());
}

// Both real works over the fakes: 100 ms per download read, 300 ms per upload.
TEST_F(LegacyFlowTest, RealWorksGiveTheSpeedOfTheirCounters) {
  engine_.testDurationSeconds = 1;
  engine_.isSuperSpeedEnabled = true;
  for (int thread = 0; thread < 2; ++thread) {
    auto connection = std::make_shared<Testing::ScriptedConnection>(
        Testing::ScriptedConnection::pieces(std::vector<std::string>(6, response(2048))), clock_);
    connection->onReceive([this](size_t length) {
      if (length > 1) clock_->advance(100000);
    });
    sockets_->queueConnection(connection);
  }
  requests_->setResponder([this](const Testing::RecordedRequest&) {
    clock_->advance(300000);
    return std::make_shared<Testing::FakeResponse>(200, "size=200882");
  });
  LegacyHttpTest(collaborators()).runThreadsFlow(server_, engine_, recordingSink());

  // Down: 2 x 10240 bytes in 1 s. Up: 2 x 4 x 200882 bytes in 1.2 s.
  EXPECT_EQ("download: 163\nupload: 10713\n", out_.str());
  EXPECT_EQ(20480u, speeds_[0].second);
  EXPECT_EQ(1339213u, speeds_[1].second);
  EXPECT_EQ(8u, requests_->started().size());
  EXPECT_EQ("http://speed.example:8080/speedtest/upload.php", requests_->started()[0].url);
}

TEST_F(LegacyFlowTest, SamplerRecordsChangedCountsUntilSamplingStops) {
  LegacyFlowState flow;
  flow.threads = threads_;
  flow.clock = std::make_shared<SuiteClock>(SuiteClock::kMonotonic, clock_);
  flow.lock = threads_->createLock();
  flow.samples = table_.get();
  flow.threadCount = 2;
  flow.samplingActive = true;
  for (auto& context : flow.contexts) context.reset(new LegacyThreadContext);
  table_->counts[0] = 200;  // cleared when the sampler starts
  int pause = 0;
  clock_->onSleep([&](uint64_t micros) {
    EXPECT_EQ(500000u, micros);
    ScopedLock guard(flow.lock);
    ++pause;
    if (pause == 1) flow.contexts[0]->bytes = 100;
    if (pause == 3) {
      flow.contexts[0]->bytes = 300;
      flow.contexts[0]->elapsedMs = 1400;
      flow.contexts[1]->bytes = 50;
      flow.samplingActive = false;
    }
  });
  legacySamplerThread(&flow);

  EXPECT_EQ(3, pause);
  EXPECT_EQ(1000000u + 3 * 500000u, clock_->monotonicNow()) << "each pause moved the clock on";
  ASSERT_EQ(3u, table_->counts[0]);
  EXPECT_EQ(0u, table_->samples[0][0].bytes);
  EXPECT_EQ(100u, table_->samples[0][1].bytes);
  EXPECT_EQ(300u, table_->samples[0][2].bytes) << "the pass after sampling stopped";
  EXPECT_EQ(1400u, table_->samples[0][2].elapsedMs);
  ASSERT_EQ(2u, table_->counts[1]);
  EXPECT_EQ(50u, table_->samples[1][1].bytes);

  // A full thread gets no more samples.
  table_->counts[0] = kLegacyMaxSamples;
  flow.contexts[0]->bytes = 999;
  legacySamplePass(flow);
  EXPECT_EQ(kLegacyMaxSamples, table_->counts[0]);
}

// Failures that end the process, each with its status and its line on standard error.
class LegacyFlowDeathTest : public LegacyFlowTest {
 protected:
  // In this style the child runs the test again from its start, so the fixture and any set-up
  // before the statement exist there too.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LegacyFlowDeathTest, UnresolvableHostEndsWithTwoBeforeAnyThread) {
  // Set outside the statements, so it holds for both. Each flow reports the failed lookup in words
  // of its own.
  server_.url = "http://nowhere.example/speedtest/upload.php";
  EXPECT_EXIT(
      {
        setEngineLogger(std::make_shared<Testing::StderrLogger>());
        LegacyHttpTest(collaborators()).runLatencyFlow(server_, engine_);
      },
      ::testing::ExitedWithCode(2), "error: HTTP Latency resolve fail: nowhere.example");
  EXPECT_EXIT(
      {
        setEngineLogger(std::make_shared<Testing::StderrLogger>());
        LegacyHttpTest(collaborators(), stubs()).runThreadsFlow(server_, engine_, nullptr);
      },
      ::testing::ExitedWithCode(2), "error: DNS resolve fail: nowhere.example");
}

// A download in which no thread received body bytes did not happen: it fails
// with the first thread's reason, or with the time that ran out, instead of
// showing 0 as its speed.
TEST_F(LegacyFlowDeathTest, ADownloadWithoutBodyBytesEndsWithTwo) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> ends;
    bool uploadFirst;
    const char* shown;
  } cases[] = {
      {"both broke",
       {{std::string(), 0}, {kLegacyLengthError, 0}},
       false,
       "error: HTTPDownload - Couldn't read Content-Length \\(HTTP_DOWNLOAD_ERROR\\)"},
      {"the time ran out",
       {{std::string(), 0}, {std::string(), 0}},
       false,
       "error: HTTPDownload - No data received during the test \\(HTTP_DOWNLOAD_ERROR\\)"},
      {"after the upload",
       {{kLegacyReadError, 0}, {kLegacyReadError, 0}},
       true,
       "upload: 6000\n.*error: HTTPDownload - Error reading HTTP response "
       "\\(HTTP_DOWNLOAD_ERROR\\)"},
  };
  for (const Case& c : cases) {
    engine_.isUploadFirst = c.uploadFirst;
    EXPECT_EXIT(
        {
          setEngineLogger(std::make_shared<Testing::StderrLogger>());
          LegacyCollaborators made = collaborators();
          made.out = &std::cerr;
          LegacyHttpTest(made, downloadsEndingWith(c.ends))
              .runThreadsFlow(server_, engine_, recordingSink());
        },
        ::testing::ExitedWithCode(2), c.shown)
        << c.name;
  }
}

// The failure is armed inside the statement, so it takes effect in the child alone, and it hits
// the first semaphore the flow creates.
TEST_F(LegacyFlowDeathTest, MissingSemaphoreEndsWithTwo) {
  EXPECT_EXIT(
      {
        setEngineLogger(std::make_shared<Testing::StderrLogger>());
        threads_->failNextSemaphores(1);
        LegacyHttpTest(collaborators(), stubs()).runThreadsFlow(server_, engine_, nullptr);
      },
      ::testing::ExitedWithCode(2), "HTTPTest - Could not create semaphore \\(SEMAPHORE_ERROR\\)");
}

// This failure has status 3 where the others have 2, and its line goes to the flow's output stream
// and not to the logger. That is why the output is pointed at standard error. The anchored pattern
// also demands that nothing else is printed.
TEST_F(LegacyFlowDeathTest, FailedWaitForTheWorkersEndsWithThree) {
  EXPECT_EXIT(
      {
        LegacyCollaborators made = collaborators();
        made.out = &std::cerr;
        threads_->failNextWaits(1);
        LegacyHttpTest(made, stubs()).runThreadsFlow(server_, engine_, nullptr);
      },
      ::testing::ExitedWithCode(3), "^sem_wait failed HTTPThreadsFlow:\n$");
}

TEST_F(LegacyFlowDeathTest, AThreadThatCannotStartEndsWithTwo) {
  EXPECT_EXIT(
      {
        setEngineLogger(std::make_shared<Testing::StderrLogger>());
        threads_->failNextThreads(1);
        LegacyHttpTest(collaborators(), stubs()).runThreadsFlow(server_, engine_, nullptr);
      },
      ::testing::ExitedWithCode(2), "HTTPTest - Could not start thread \\(THREAD_ERROR\\)");
}

TEST_F(LegacyFlowDeathTest, ARawConnectionThatCannotOpenEndsWithTwo) {
  EXPECT_EXIT(
      {
        setEngineLogger(std::make_shared<Testing::StderrLogger>());
        sockets_->queueConnectFailure(EHOSTUNREACH);
        LegacyHttpTest(collaborators(), stubs()).runThreadsFlow(server_, engine_, nullptr);
      },
      ::testing::ExitedWithCode(2), "Connection - No route to host \\(NoRouteToHostException\\)");
}

}  // namespace
}  // namespace Quarn::Tachymark
