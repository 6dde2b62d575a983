#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/fallback/LegacyTestStage.h"
#include "support/cli/FallbackFakes.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/FakeClock.h"

namespace Quarn::Tachymark {
namespace {

// The Host line leaves out the port 8080 of the fixture's URL, and the download file has taken the
// place of upload.php. Tests compare this text byte for byte, so any added header would fail them.
const char* const kRequest =
    "GET /speedtest/random4000x4000.jpg HTTP/1.1\r\nHost: speed.example\r\n\r\n";

// One response with a body of `bytes` and the given extra header lines.
std::string response(size_t bytes, const std::string& headers = "") {
  // The blank line that ends the headers is appended straight after the extra ones, so each extra
  // header must bring its own line ending, as in "Connection: close\r\n".
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\n" + headers + "\r\n" +
         std::string(bytes, 'j');
}

size_t count(const std::string& text, const std::string& part) {
  size_t found = 0;
  // The search resumes one character after the last hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

using Testing::ScriptedConnection;

// Each body read takes 100 ms of the fake clock; header reads take no time.
class LegacyDownloadWorkTest : public ::testing::Test {
 protected:
  LegacyDownloadWorkTest() : world_(5000000, "http://speed.example:8080/speedtest/upload.php", 1) {
    world_.context.threadIndex = 3;
    world_.context.downloadFile = kLegacyDownloadFile;
  }

  // A connection whose body reads take 100 ms each.
  std::shared_ptr<ScriptedConnection> connection(const std::vector<std::string>& pieces) {
    std::shared_ptr<ScriptedConnection> made =
        world_.connection(ScriptedConnection::pieces(pieces));
    made->onReceive([this](size_t length) {
      if (length > 1) world_.clock->advance(100000);
    });
    return made;
  }
  // The connection the work starts on, already open.
  std::shared_ptr<ScriptedConnection> open(const std::vector<std::string>& pieces) {
    std::shared_ptr<ScriptedConnection> made = connection(pieces);
    world_.context.connection = made;
    return made;
  }

  void run() { legacyDownloadWork(world_.context, nullptr); }

  Testing::LegacyDownloadWorld world_;
  LegacyThreadContext& context_ = world_.context;
  Testing::ScopedCaptureLogger log_;
};

TEST_F(LegacyDownloadWorkTest, RepeatsRequestsOnOneConnectionUntilTheDurationPasses) {
  std::vector<std::string> replies;
  for (int i = 0; i < 8; ++i) replies.push_back(response(2048));
  const auto connection = open(replies);
  run();

  // Two 100 ms reads per response: the tenth read reaches one second.
  EXPECT_EQ(5u, count(connection->sent(), kRequest));
  EXPECT_EQ(connection->sent().size(), 5 * std::string(kRequest).size()) << "nothing else is sent";
  EXPECT_FALSE(connection->closed()) << "the flow closes it at the end";
  EXPECT_TRUE(world_.sockets->connectionCalls().empty());
  EXPECT_EQ(10240u, context_.bytes) << "body bytes only";
  EXPECT_EQ(1000u, context_.elapsedMs);
  EXPECT_EQ(10240u * 1000 / 1001, context_.downloadBandwidth);
  EXPECT_TRUE(log_->contains("Start HTTP Download stage on thread 3"));
  EXPECT_TRUE(
      log_->contains("Begin HTTP Download of http://speed.example/speedtest/random4000x4000.jpg"));
  EXPECT_TRUE(log_->contains("HTTP Download stage - Thread:3, Bandwidth: 10229 [bytes/sec]"));
  EXPECT_TRUE(log_->contains("End HTTP Download stage on thread:3"));
}

TEST_F(LegacyDownloadWorkTest, ConnectionCloseOpensANewConnectionForEachLaterRequest) {
  // Header values are matched without regard to case or the blank after the colon.
  const char* const closeHeaders[] = {"Connection: close\r\n", "connection:Close\r\n"};
  for (const char* header : closeHeaders) {
    SCOPED_TRACE(header);
    world_.sockets = std::make_shared<Testing::FakeSocketFactory>();
    world_.flow.sockets = world_.sockets;
    context_.bytes = 0;
    const std::shared_ptr<ScriptedConnection> connections[] = {
        open({response(4096, header)}), connection({response(4096)}), connection({response(4096)})};
    world_.sockets->queueConnection(connections[1]);
    world_.sockets->queueConnection(connections[2]);
    run();

    // 400 ms per response: the third is cut off by the duration.
    const auto calls = world_.sockets->connectionCalls();
    ASSERT_EQ(2u, calls.size());
    for (const auto& call : calls) {
      EXPECT_EQ("127.0.0.1", call.address);
      EXPECT_EQ(80, call.port);
      EXPECT_EQ(10000u, call.connectTimeoutMillis);
      EXPECT_EQ(10000u, call.receiveTimeoutMillis);
    }
    for (const auto& made : connections) EXPECT_EQ(kRequest, made->sent());
    EXPECT_TRUE(connections[0]->closed());
    EXPECT_TRUE(connections[1]->closed());
    EXPECT_FALSE(connections[2]->closed());
    EXPECT_EQ(connections[2], context_.connection);
    EXPECT_EQ(4096u + 4096u + 2048u, context_.bytes);
  }
}

TEST_F(LegacyDownloadWorkTest, BrokenResponsesEndTheWorkWithOneErrorLine) {
  struct Case {
    const char* name;
    std::vector<std::string> stream;
    const char* error;
    uint64_t bytes;
  } cases[] = {
      {"no Content-Length",
       {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nbody"},
       "Couldn't read Content-Length (HTTP_DOWNLOAD_ERROR)",
       0},
      {"Content-Length not a number",
       {"HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nbody"},
       "Couldn't read Content-Length (HTTP_DOWNLOAD_ERROR)",
       0},
      {"Content-Length 0",
       {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"},
       "Couldn't read Content-Length (HTTP_DOWNLOAD_ERROR)",
       0},
      {"peer closed before answering", {}, "Error reading HTTP response (HTTP_DOWNLOAD_ERROR)", 0},
      {"peer closed inside the headers",
       {"HTTP/1.1 200 OK\r\nContent-Le"},
       "Error reading HTTP response (HTTP_DOWNLOAD_ERROR)",
       0},
      // The body is cut off; the next request finds the connection gone. Its bytes count.
      {"peer closed inside the body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n", std::string(1024, 'j')},
       "Error reading HTTP response (HTTP_DOWNLOAD_ERROR)",
       1024},
      // Chunks carry no length the work could count to.
      {"chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'j')},
       "Couldn't read Content-Length (HTTP_DOWNLOAD_ERROR)",
       0},
      // An error page with a length is still no download data.
      {"404 with a body",
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'j')},
       "Download document not found (HTTP_DOWNLOAD_ERROR)",
       0},
      {"500 with a body",
       {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1024\r\n\r\n" +
        std::string(1024, 'j')},
       "Cannot retrieve download document (HTTP_DOWNLOAD_ERROR)",
       0},
      {"206 without a reason phrase",
       {"HTTP/1.1 206\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'j')},
       "Cannot retrieve download document (HTTP_DOWNLOAD_ERROR)",
       0},
      // The first good response counts; the error page after it ends the work.
      {"200 then 503",
       {response(2048) + "HTTP/1.1 503 Busy\r\nContent-Length: 1024\r\n\r\n" +
        std::string(1024, 'j')},
       "Cannot retrieve download document (HTTP_DOWNLOAD_ERROR)",
       2048},
      {"no status line",
       {"Content-Length: 1024\r\n\r\n" + std::string(1024, 'j')},
       "Error reading HTTP response (HTTP_DOWNLOAD_ERROR)",
       0},
      {"status line with a status of two digits",
       {"HTTP/1.1 20 OK\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'j')},
       "Error reading HTTP response (HTTP_DOWNLOAD_ERROR)",
       0},
      {"status 2000",
       {"HTTP/1.1 2000 OK\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'j')},
       "Error reading HTTP response (HTTP_DOWNLOAD_ERROR)",
       0},
      // Taken for the empty line, it would make the headers after it body bytes.
      {"header line starting with NUL",
       {std::string("HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\0X: y\r\n\r\n", 44) +
        std::string(64, 'j')},
       "Error reading HTTP response (HTTP_DOWNLOAD_ERROR)",
       0},
  };
  for (const Case& c : cases) {
    Testing::ScopedCaptureLogger log;
    context_.bytes = 0;
    open(c.stream);
    run();
    size_t errors = 0;
    for (const auto& line : log->lines()) {
      if (line.level == LogError) {
        ++errors;
        EXPECT_EQ(c.error, line.message) << c.name;
      }
    }
    EXPECT_EQ(1u, errors) << c.name;
    EXPECT_FALSE(log->contains("End HTTP Download stage")) << c.name;
    EXPECT_EQ(c.bytes, context_.bytes) << c.name;
    EXPECT_EQ(std::string(c.error).substr(0, std::string(c.error).find(" (")),
              context_.downloadFailure)
        << c.name << ": the reason the flow reports";
    context_.downloadFailure.clear();
  }
}

TEST_F(LegacyDownloadWorkTest, HeadersThatNeverEndCannotHoldTheThreadPastTheDuration) {
  std::string endless = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 3000; ++i) endless += "X-Pad: y\r\n";
  open({endless})->onReceive([this](size_t) { world_.clock->advance(1000); });  // 1 ms a byte
  run();
  EXPECT_TRUE(log_->contains("End HTTP Download stage on thread:3"));
  EXPECT_LT(world_.clock->monotonicNow(), 5000000u + 1100000u)
      << "about one second of header reads";
}

// Every receive waits at most until the end of the duration, so no server holds
// the thread past it: not by trickling a header line or the body a byte a second
// (each byte well inside the 10-s receive time-out), nor by going silent.
TEST_F(LegacyDownloadWorkTest, ServersThatTrickleOrStallCannotHoldTheThreadPastTheDuration) {
  const std::string header = "HTTP/1.1 200 OK\r\n";
  const std::string lengthOnly = header + "Content-Length: 100000\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<ScriptedConnection::Step> steps;
    uint64_t bytes;
    uint64_t lastWaitMillis;
  };
  std::vector<ScriptedConnection::Step> headerTrickle = ScriptedConnection::pieces({header});
  for (const auto& step : ScriptedConnection::trickle("X-Slow: " + std::string(900, 'y'), 1000000))
    headerTrickle.push_back(step);
  std::vector<ScriptedConnection::Step> bodyTrickle = ScriptedConnection::pieces({lengthOnly});
  for (const auto& step : ScriptedConnection::trickle(std::string(900, 'j'), 1000000))
    bodyTrickle.push_back(step);
  std::vector<ScriptedConnection::Step> silent = ScriptedConnection::pieces({lengthOnly, "jj"});
  silent.push_back(ScriptedConnection::Step{"j", 3600000000u, 0});
  const Case cases[] = {
      {"header line at 1 byte/s", headerTrickle, 0, 1000},
      {"body at 1 byte/s", bodyTrickle, 3, 1000},
      {"silence inside the body", silent, 2, 3000},
  };
  for (const Case& c : cases) {
    Testing::ScopedCaptureLogger log;
    world_.clock->setMonotonic(5000000);
    context_.bytes = 0;
    context_.durationSeconds = 3;
    const auto connection = world_.open(c.steps);
    run();
    EXPECT_EQ(5000000u + 3000000u, world_.clock->monotonicNow())
        << c.name << ": to the microsecond";
    EXPECT_TRUE(log->contains("End HTTP Download stage on thread:3")) << c.name;
    EXPECT_TRUE(context_.downloadFailure.empty()) << c.name << ": the time ran out, nothing broke";
    EXPECT_EQ(c.bytes, context_.bytes) << c.name;
    // Each receive may wait only what is left of the three seconds.
    const std::vector<uint64_t> waits = connection->waits();
    ASSERT_FALSE(waits.empty()) << c.name;
    EXPECT_EQ(3000u, waits.front()) << c.name;
    EXPECT_TRUE(std::is_sorted(waits.rbegin(), waits.rend())) << c.name << ": never growing";
    EXPECT_EQ(c.lastWaitMillis, waits.back()) << c.name;
  }
}

TEST_F(LegacyDownloadWorkTest, ConfiguredPathCannotAddLinesToTheRequest) {
  EXPECT_EQ("/a%20b%0D%0AX:%20y/%7F%C3%A9.jpg", legacyRequestPath("/a b\r\nX: y/\x7f\xc3\xa9.jpg"));
  EXPECT_EQ("/speedtest/random4000x4000.jpg", legacyRequestPath("/speedtest/random4000x4000.jpg"));

  context_.serverUrl = "http://speed.example/x\r\nEvil: 1/upload.php";
  const auto connection = open({response(1024)});
  run();
  EXPECT_EQ(0u, count(connection->sent(), "\r\nEvil"));
  EXPECT_LE(1u, count(connection->sent(), "GET /x%0D%0AEvil:%201/random4000x4000.jpg "));
}

TEST_F(LegacyDownloadWorkTest, ZeroDurationSendsNothing) {
  context_.durationSeconds = 0;
  const auto connection = open({response(1024)});
  run();
  EXPECT_TRUE(connection->sent().empty());
  EXPECT_TRUE(log_->contains("HTTP Download stage - Thread:3, Bandwidth: 0 [bytes/sec]"));
}

TEST(LegacyDownloadWorkDeathTest, AFailedReconnectEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setEngineLogger(std::make_shared<Testing::StderrLogger>());
        Testing::LegacyDownloadWorld world(1, "http://speed.example/speedtest/upload.php", 15);
        world.open(ScriptedConnection::pieces({response(10, "Connection: close\r\n")}));
        world.sockets->queueConnectFailure(ECONNREFUSED);
        legacyDownloadWork(world.context, nullptr);
      },
      ::testing::ExitedWithCode(2),
      "Connection - Connection refused \\(ConnectionRefusedException\\)");
}

}  // namespace
}  // namespace Quarn::Tachymark
