// Whole runs of the real program against servers that are unusual but legal,
// inside a private network namespace: every figure printed as a success is
// checked against what the test server really moved, and the three figures of
// a stage hold together (bandwidth is the rate once the ramp was over; bytes
// and elapsed the whole stage's).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli/EndToEnd.h"
#include "support/platform/HttpTestServer.h"
#include "support/platform/Prerequisites.h"
#include "support/platform/StrictJson.h"
#include "support/platform/TestServer.h"

namespace Quarn::Testing {
namespace {

const char* const kNotUsed = "The server's upload count is not used";

std::string describe(const ProgramRun& result) {
  return "status " + std::to_string(result.status) + (result.timedOut ? " (timed out)" : "") +
         "\n--- stdout\n" + result.out + "\n--- stderr\n" + result.err;
}

// The last line of standard output as a JSON document: the result of -f json and jsonl.
std::optional<JsonValue> resultDocument(const ProgramRun& result) {
  std::string text = result.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t lineStart = text.rfind('\n');
  return parseStrictJson(lineStart == std::string::npos ? text : text.substr(lineStart + 1));
}

// A finished stage's bandwidth, and its bytes over its elapsed time (the
// document's elapsed is whole milliseconds), once both are there to compare.
struct StageFigures {
  double bandwidth;
  double average;
  double elapsedMs;
};

void readFigures(const JsonValue& stage, const std::string& name, StageFigures& figures) {
  const double bytes = stage.at("bytes").number();
  figures.elapsedMs = stage.at("elapsed").number();
  ASSERT_GT(bytes, 0.0) << name;
  ASSERT_GT(figures.elapsedMs, 0.0) << name;
  figures.bandwidth = stage.at("bandwidth").number();
  figures.average = bytes * 1000.0 / figures.elapsedMs;
}

// A line-protocol transfer's bandwidth is the rate it held once its ramp was
// over, bytes and elapsed are the whole stage's. It leaves out at most the
// stage's first half, so it is at most twice bytes over elapsed; and it is a
// rate the transfer held for most of the rest, so not half of it either. (How
// close it comes to what the path carried is measured on emulated paths; on a
// loaded machine's loopback the rate wanders.)
void expectSteadyFigure(const JsonValue& stage, const std::string& name) {
  StageFigures f{};
  ASSERT_NO_FATAL_FAILURE(readFigures(stage, name, f));
  EXPECT_GE(f.bandwidth, 0.5 * f.average) << name;
  EXPECT_LE(f.bandwidth, 2.0 * f.average) << name;
}

// The fallback's bandwidth is bytes over elapsed.
void expectFiguresAgree(const JsonValue& stage, const std::string& name) {
  StageFigures f{};
  ASSERT_NO_FATAL_FAILURE(readFigures(stage, name, f));
  EXPECT_NEAR(f.bandwidth, f.average, f.bandwidth / f.elapsedMs + 1.0) << name;
}

class TruthfulResultsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    TACHYMARK_REQUIRE(kUserNamespace);
    ASSERT_TRUE(run_.ready()) << run_.error();
  }

  // A test server with `arguments` under a configuration of 2-second stages,
  // whose text `replace` (when given) is replaced by `with`.
  void serve(const std::vector<std::string>& arguments, const std::string& replace = std::string(),
             const std::string& with = std::string()) {
    server_ = std::make_unique<TestServer>(arguments);
    ASSERT_TRUE(server_->running()) << server_->error();
    ConfiguredServer entry;
    entry.port = server_->port();
    std::string document = configurationDocument({entry});
    if (!replace.empty()) {
      const size_t at = document.find(replace);
      ASSERT_NE(at, std::string::npos) << replace;
      document.replace(at, replace.size(), with);
    }
    ASSERT_TRUE(run_.writeConfiguration(document));
  }

  // The upload bytes the server received, once every connection has closed;
  // with `untilStalls`, those received before each connection stalled.
  uint64_t uploadedBytes(bool untilStalls = false) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      size_t opened = 0;
      size_t closed = 0;
      uint64_t bytes = 0;
      for (const ServerLogEntry& entry : server_->log()) {
        if (entry.event == "open") ++opened;
        if (entry.event == "close") ++closed;
        if (entry.event == (untilStalls ? "stall" : "uploaded")) {
          bytes += std::stoull(entry.detail);
        }
      }
      if (closed >= opened || std::chrono::steady_clock::now() > deadline) return bytes;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  size_t commandCount(const std::string& prefix) const {
    const std::vector<std::string> commands = server_->commands();
    return static_cast<size_t>(
        std::count_if(commands.begin(), commands.end(),
                      [&](const std::string& command) { return command.rfind(prefix, 0) == 0; }));
  }

  EndToEnd run_;
  std::unique_ptr<TestServer> server_;
};

struct UploadCase {
  const char* name;
  std::vector<std::string> serverArguments;
  bool serverCountStands;  // false: the client's own figure, with the warning
  bool stalls = false;     // the server stalls for the rest of the stage
};

// Test lists and failure messages show a case by its name.
void PrintTo(const UploadCase& c, std::ostream* out) { *out << c.name; }

class UploadFigures : public TruthfulResultsEndToEnd,
                      public ::testing::WithParamInterface<UploadCase> {};

TEST_P(UploadFigures, TheUploadFigureIsWhatTheServerReallyReceived) {
  const UploadCase& c = GetParam();
  serve(c.serverArguments);
  const ProgramRun result = run_.run({"-s", "1", "-f", "json", "-v"});
  ASSERT_EQ(result.status, 0) << describe(result);
  const std::optional<JsonValue> document = resultDocument(result);
  ASSERT_TRUE(document) << describe(result);
  const JsonValue& upload = document->at("upload");
  expectSteadyFigure(upload, "upload");
  expectSteadyFigure(document->at("download"), "download");

  const double reported = upload.at("bytes").number();
  const double received = static_cast<double>(uploadedBytes(c.stalls));
  if (c.serverCountStands) {
    // The server's own count, taken while the upload ran (a stall's count
    // leaves out the command lines).
    EXPECT_LE(reported, received + 65536.0) << describe(result);
  } else {
    // The client's count: written into socket buffers that a closing
    // connection may drop, and without the uncounted warm-up writes.
    EXPECT_LE(reported, received * 1.05 + 64.0 * 1024 * 1024) << describe(result);
  }
  // Neither count leaves out more than the warm-up's share of the stage.
  EXPECT_GE(reported, received * 0.5) << describe(result);
  EXPECT_EQ(result.err.find(kNotUsed) == std::string::npos, c.serverCountStands)
      << describe(result);
  // A broken stream is asked for again a few times at most.
  EXPECT_LE(commandCount("UPLOAD_STATS"), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, UploadFigures,
    ::testing::Values(
        UploadCase{"Plain", {}, true},
        UploadCase{"StreamBreaksAndIsRefused", {"--stats-break-after", "10"}, false},
        UploadCase{"StreamAcknowledgedAndClosedEveryTime",
                   {"--stats-break-after", "0", "--stats-accept-again"},
                   false},
        UploadCase{"ReportFarBeyondWhatWasSent",
                   {"--stats-line", R"({"t":"u","b":9223372036854775807,"e":1,"i":1})"},
                   false},
        UploadCase{"TotalThatFalls",
                   {"--stats-line", R"({"t":"u","b":5000,"e":100,"i":1})", "--stats-line",
                    R"({"t":"u","b":1000,"e":200,"i":2})"},
                   false},
        UploadCase{"ZeroElapsedTime", {"--stats-line", R"({"t":"u","b":5000,"e":0,"i":1})"}, false},
        UploadCase{"GarbageAnswerToUpload", {"--reply", "UPLOAD=garbage"}, true},
        UploadCase{"StallAfterOneMegabyte",
                   {"--stall-after-received", "1000000", "--stall", "4000"},
                   true,
                   true}),
    [](const ::testing::TestParamInfo<UploadCase>& info) { return std::string(info.param.name); });

TEST_F(TruthfulResultsEndToEnd, RepliesEndingInCarriageReturnLineFeedKeepTheirValues) {
  serve({"--reply-suffix", "\\r"});
  const ProgramRun result = run_.run({"-s", "1", "-f", "json"});
  ASSERT_EQ(result.status, 0) << describe(result);
  const std::optional<JsonValue> document = resultDocument(result);
  ASSERT_TRUE(document) << describe(result);
  ASSERT_TRUE(document->has("interface")) << describe(result);
  EXPECT_EQ(document->at("interface.externalIp").text, "127.0.0.1");
  expectSteadyFigure(document->at("upload"), "upload");
  // The address probe of a build without configured hosts asks no socket.
  EXPECT_EQ(result.err.find("non-initialized socket"), std::string::npos) << describe(result);
}

TEST_F(TruthfulResultsEndToEnd, JitterWalksThePingsInTheOrderTaken) {
  // Pings of about 80, 320, 160, 240 and 80 ms: steps of 240, 160, 80 and
  // 160 ms, so jitter 160 ms; over the sorted pings it would be 60 ms. The
  // delays are long beside what a loaded machine adds to a round trip.
  serve({"--ping-delays", "80,320,160,240,80"}, "\"pingCount\": 5,",
        "\"pingCount\": 5, \"method\": \"Median\",");
  const ProgramRun result = run_.run({"-s", "1", "-f", "json"});
  ASSERT_EQ(result.status, 0) << describe(result);
  const std::optional<JsonValue> document = resultDocument(result);
  ASSERT_TRUE(document) << describe(result);
  EXPECT_NEAR(document->at("ping.latency").number(), 160.0, 40.0) << describe(result);
  EXPECT_NEAR(document->at("ping.jitter").number(), 160.0, 40.0) << describe(result);
}

TEST_F(TruthfulResultsEndToEnd, AGroupWritableSettingsFileIsRefusedWithItsMend) {
  serve({});
  ASSERT_EQ(chmod(run_.directory().file("settings.json").c_str(), 0664), 0);
  const ProgramRun result = run_.run({"-s", "1"});
  EXPECT_EQ(result.status, 2) << describe(result);
  EXPECT_NE(result.err.find("[error] Ignoring configuration file settings.json: group or others "
                            "can write it (chmod go-w settings.json)"),
            std::string::npos)
      << describe(result);
}

class FallbackFormats : public TruthfulResultsEndToEnd,
                        public ::testing::WithParamInterface<const char*> {};

TEST_P(FallbackFormats, FillTheSameFiguresAsALineProtocolRun) {
  const std::string format = GetParam();
  TACHYMARK_REQUIRE(kPython3);
  TACHYMARK_REQUIRE(kOpenssl);
  // The fallback test downloads from port 80 of the URL's host.
  HttpTestServer http(
      {"--routes", TACHYMARK_SOURCE_DIR "/tests/support/fallback_routes.py", "--http-port", "80"});
  ConfiguredServer entry;
  entry.port = 80;
  entry.url = "http://127.0.0.1/speedtest/upload.php";
  ASSERT_TRUE(run_.writeConfiguration(configurationDocument({entry})));

  const ProgramRun result = run_.run({"-s", "1", "-f", format});
  ASSERT_EQ(result.status, 0) << describe(result);
  // The fallback test's own lines belong to human-readable output only.
  for (const char* line : {"latency: ", "download: ", "upload: "}) {
    EXPECT_NE(result.out.rfind(line, 0), 0u) << line << describe(result);
    EXPECT_EQ(result.out.find(std::string("\n") + line), std::string::npos) << describe(result);
  }
  if (format == "csv" || format == "tsv") {
    const char separator = format == "csv" ? ',' : '\t';
    std::vector<std::string> fields;
    std::istringstream line(result.out);
    for (std::string field; std::getline(line, field, separator);) {
      fields.push_back(field.substr(field.front() == '"' ? 1 : 0,
                                    field.size() - (field.front() == '"' ? 2 : 0)));
    }
    ASSERT_GE(fields.size(), 9u) << describe(result);
    // Download and upload speed, then bytes.
    for (size_t i = 5; i <= 8; ++i) EXPECT_GT(std::stoll(fields[i]), 0) << i << describe(result);
    return;
  }
  std::optional<JsonValue> document =
      format == "json-pretty" ? parseStrictJson(result.out) : resultDocument(result);
  ASSERT_TRUE(document) << describe(result);
  expectFiguresAgree(document->at("download"), "download");
  expectFiguresAgree(document->at("upload"), "upload");
  EXPECT_GE(document->at("ping.latency").number(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, FallbackFormats,
                         ::testing::Values("json", "jsonl", "json-pretty", "csv", "tsv"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

}  // namespace
}  // namespace Quarn::Testing
