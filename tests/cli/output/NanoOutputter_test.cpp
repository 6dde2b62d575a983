// The legacy format's lines, its progress lines (or their log form) and the
// texts from servers made safe for a terminal.
#include "cli/output/NanoOutputter.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/Threads.h"
#include "support/cli/ParsedOptions.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/FakeClock.h"

namespace Quarn::Tachymark {
namespace {

// The defaults give a server whose label parts are known, so a test spells out sponsor or town
// only when that text matters to it.
Config::Server server(int32_t id, const std::string& sponsor = "Sponsor",
                      const std::string& name = "Town") {
  Config::Server s;
  s.id = id;
  s.sponsor = sponsor;
  s.name = name;
  return s;
}

// The bandwidth is fixed at 125000 bytes per second whatever the other values are, so it appears
// unchanged in every expected progress line. The progress is a fraction of 1, and elapsed is in
// microseconds.
Reading transfer(StageType type, uint64_t bytes, double progress, int64_t elapsed = 0) {
  Reading reading;
  reading.stageType = type;
  reading.bandwidth = 125000;
  reading.bytes = bytes;
  reading.progress = progress;
  reading.elapsed = elapsed;
  return reading;
}

class NanoOutputterTest : public ::testing::Test {
 protected:
  // Each call builds a fresh outputter with its own progress history, but all of them write to the
  // fixture's one stream and read its one clock. The outputter holds pointers into the fixture, so
  // it must not outlive the test.
  std::unique_ptr<NanoOutputter> make(const std::vector<std::string>& arguments = {},
                                      bool progressLines = true) {
    Testing::ParsedOptions options(arguments);
    ConsoleOutput output;
    output.lock = Posix::ThreadFactory().createLock();
    output.out = &out_;
    // Notes which level asked for a stream, then hands out the same buffer for every level, so a
    // test can check the text and the chosen level apart.
    output.logStream = [this](int level) -> std::ostream& {
      levels_.push_back(level);
      return log_;
    };
    output.clock = clock_;
    auto outputter =
        std::make_unique<NanoOutputter>(&appConfig_, outputSettingsFrom(*options), output);
    outputter->setProgressLines(progressLines);
    return outputter;
  }
  // Empties the stream after reading it, so each expectation covers only what was printed since
  // the previous call.
  std::string takeOutput() {
    std::string text = out_.str();
    out_.str("");
    return text;
  }

  // The clock stands still until a test advances it. Its wall time is the source of the
  // 07:08:09.005 stamp in the log line test.
  std::shared_ptr<Testing::FakeClock> clock_ =
      std::make_shared<Testing::FakeClock>(Testing::utcMicros(2024, 5, 6, 7, 8, 9, 5), 5000000);
  AppConfiguration appConfig_;
  std::ostringstream out_;
  std::ostringstream log_;
  std::vector<int> levels_;
};

TEST_F(NanoOutputterTest, ResultLines) {
  auto outputter = make({}, false);
  Testing::ScopedCaptureLogger logger;  // the progress log lines
  // The escape character and the line break each become one question mark, so the injected text
  // stays on the isp line instead of passing for a field of its own. The sponsor's line break does
  // no harm, as only the id is printed.
  outputter->onServerSelected(server(7, "Evil\n"), nullptr, "ISP\x1b[2J\ninjected: 1");
  Reading latency;
  latency.stageType = StageType::Latency;
  // Whole milliseconds are cut, not rounded: 15999 microseconds print as 15. The jitter keeps two
  // decimals.
  latency.latency = 15999;
  latency.jitter = 1065;
  outputter->onStageCompleted(latency);
  // 125000 bytes per second are 1000 kilobits per second.
  outputter->onStageCompleted(transfer(StageType::Download, 1000, 1.0));
  Reading upload = transfer(StageType::Upload, 1000, 1.0);
  // 12499 * 8 / 1000 is 99.992, and the expected 99 shows that kilobits are cut as well.
  upload.bandwidth = 12499;
  outputter->onStageCompleted(upload);
  // Carriage return and line feed are replaced one by one, hence the two question marks. The
  // result id 42 is not printed.
  outputter->onResultSaved("42", "https://example.net/r/42\r\nshareUrl: forged");
  Result::TestResult result;
  // 0.125 is exact in binary, so two decimals are a true tie, and the expected text is 0.12.
  result.packetLoss.lossPercent = 0.125;
  outputter->onTestCompleted(result);
  EXPECT_EQ(takeOutput(),
            "serverid: 7\n"
            "isp: ISP?[2J?injected: 1\n"
            "latency: 15\n"
            "jitter: 1.07\n"
            "download: 1000\n"
            "upload: 99\n"
            "shareUrl: https://example.net/r/42??shareUrl: forged\n"
            "packet loss: 0.12%\n");
  // The share URL stays the base's: the legacy format only prints it.
  EXPECT_EQ(outputter->getShareUrl(), "");

  // No measured loss: no line.
  outputter->onTestCompleted(Result::TestResult());
  EXPECT_EQ(takeOutput(), "");
}

TEST_F(NanoOutputterTest, SelectionLinesOnlyWithSelectionDetails) {
  // Both passes make the same calls, so the option alone decides between three lines and none.
  for (bool details : {false, true}) {
    auto outputter = make(details ? std::vector<std::string>{"--selection-details"}
                                  : std::vector<std::string>{});
    outputter->onServerSelectionStarted(3);
    // 12345 microseconds are printed as 12.35 ms, and the bell character in the sponsor becomes a
    // question mark.
    outputter->onServerLatency(server(1, "One\x07"), 12345);
    // A latency of 0 gives no line even with the details on, so server 2 is missing from the
    // expected text.
    outputter->onServerLatency(server(2), 0);
    // The line only says that the selection failed; neither the error's number nor its text is
    // shown.
    outputter->onServerFailed(server(3, "Three", "City"), Error(26, "failed"));
    EXPECT_EQ(takeOutput(), details ? "Finding best server from 3 options:\n"
                                      "selection result: 1; One?; Town: 12.35 ms\n"
                                      "selection result: 3; Three; City: selection failed\n"
                                    : "");
  }
}

TEST_F(NanoOutputterTest, ProgressLinesForNewBytesAndAlwaysAtTheEnd) {
  auto outputter = make();
  // Nothing transferred yet: no line.
  outputter->onProgress(transfer(StageType::Download, 0, 0.0));
  // The percentage is cut, so 0.256 shows as 25%. The last field counts the bytes since the
  // previous printed line, here all 250000.
  outputter->onProgress(transfer(StageType::Download, 250000, 0.256));
  // New bytes, but the clock has not moved since the last line.
  outputter->onProgress(transfer(StageType::Download, 260000, 0.3));
  // The same bytes as the last line: none, however late.
  clock_->advance(1000000);
  outputter->onProgress(transfer(StageType::Download, 250000, 0.3));
  // One microsecond is enough for the next line: the clock only has to differ from its value at
  // the last line.
  clock_->advance(1);
  // The difference is 300000 - 250000 = 50000, because the skipped reading of 260000 bytes did not
  // become the new base.
  outputter->onProgress(transfer(StageType::Download, 300000, 0.5));
  // The final reading always prints, even with the same bytes.
  outputter->onStageCompleted(transfer(StageType::Download, 300000, 1.0));
  // The next stage starts from nothing.
  clock_->advance(1);
  // The byte base went back to 0 when the download completed, so the first upload line reports the
  // full 1000 bytes. A fraction of 0.019 is cut to 1%.
  outputter->onProgress(transfer(StageType::Upload, 1000, 0.019));
  // Latency progress has no line.
  outputter->onProgress(transfer(StageType::Latency, 5, 0.5));
  EXPECT_EQ(takeOutput(),
            "Download:25%:125000:250000\n"
            "Download:50%:125000:50000\n"
            "Download:100%:125000:0\n"
            "download: 1000\n"
            "Upload:1%:125000:1000\n");
}

TEST_F(NanoOutputterTest, DeltaPerfLines) {
  auto outputter = make({"--delta-perf"});
  // After the average come the new bytes, their rate and the seconds they took: 500000 bytes in
  // 2.00 s are 250000 per second.
  outputter->onProgress(transfer(StageType::Upload, 500000, 0.25, 2000000));
  // The clock moves by a single microsecond, yet the next line reports 0.50 s: the interval comes
  // from the readings' elapsed times, 2500000 - 2000000, and not from the clock.
  clock_->advance(1);
  outputter->onProgress(transfer(StageType::Upload, 750000, 0.5, 2500000));
  // No time between two readings: a rate of 0, not inf or nan.
  outputter->onStageCompleted(transfer(StageType::Upload, 800000, 1.0, 2500000));
  EXPECT_EQ(takeOutput(),
            "Upload:25%:125000:500000:250000:2.00\n"
            "Upload:50%:125000:250000:500000:0.50\n"
            "Upload:100%:125000:50000:0:0.00\n"
            "upload: 1000\n");
}

TEST_F(NanoOutputterTest, WithoutProgressLinesTheyAreInfoLogLines) {
  Testing::ScopedCaptureLogger logger;
  auto outputter = make({}, false);
  outputter->onProgress(transfer(StageType::Download, 250000, 0.25));
  // A second outputter starts with no history, so its first difference is the full 500000 bytes
  // over 2.00 s.
  auto delta = make({"--delta-perf"}, false);
  delta->onProgress(transfer(StageType::Upload, 500000, 0.25, 2000000));
  EXPECT_EQ(takeOutput(), "");
  // An assertion that ends the test, because the lines below index into the list.
  ASSERT_EQ(logger->lines().size(), 2u);
  EXPECT_EQ(logger->lines()[0].level, LogInfo);
  EXPECT_EQ(logger->lines()[0].message,
            "Download test: Received 250000 bytes\t25% complete\t125000 bytes/sec avg");
  EXPECT_EQ(logger->lines()[1].message,
            "Upload test: Received 500000 bytes\t25% complete\t125000 bytes/sec\t250000 bytes/sec "
            "in the last 2.00s");
}

TEST_F(NanoOutputterTest, LogLinesOnTheLevelsStream) {
  auto outputter = make();
  // The stamp and level are printed, while the line number 1 and the two empty strings leave no
  // trace. Escape and bell become question marks.
  outputter->logMessage(LogWarning, "", "", 1, "Server says \x1b]0;title\x07");
  EXPECT_EQ(log_.str(), "[2024-05-06 07:08:09.005] [warning] Server says ?]0;title?\n");
  // The stream was asked for once, with the message's own level.
  EXPECT_EQ(levels_, std::vector<int>{LogWarning});

  // A failed test is reported through the engine's logger and not through the outputter's own log
  // stream, so the capture has to be in place before the call.
  Testing::ScopedCaptureLogger logger;
  outputter->onTestFailed("Latency test failed");
  ASSERT_EQ(logger->lines().size(), 1u);
  EXPECT_EQ(logger->lines()[0].level, LogError);
  EXPECT_EQ(logger->lines()[0].message, "Latency test failed");
}

}  // namespace
}  // namespace Quarn::Tachymark
