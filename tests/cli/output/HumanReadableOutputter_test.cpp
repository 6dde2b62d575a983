// The human-readable report, line by line, with a fake monotonic clock.
#include "cli/output/HumanReadableOutputter.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/output/OutputterFactory.h"
#include "platform/posix/Threads.h"
#include "support/cli/ParsedOptions.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/FakeClock.h"

namespace Quarn::Tachymark {
namespace {

// Expected texts are built from these blanks and the helpers below, then compared character by
// character with what the fixture's string streams caught. A test makes an outputter with make(),
// feeds it readings or events, moves the fake clock where the redraw interval matters, and drains
// the text with takeOutput(), so each check sees only what was written since the last drain. The
// 30 blanks bring a 50 character result line to 80 columns, which hides the 55 character frame it
// is written over.
const std::string kBlanks30(30, ' ');
// "     Upload: FAILED " has 20 characters; 43 blanks bring it to 63, enough to cover a frame of
// 55.
const std::string kBlanks43(43, ' ');
// The second '\r' leaves the cursor in the first column, so whatever is printed next starts at the
// left edge.
const std::string kWipe = "\r" + std::string(60, ' ') + "\r";

Config::Server server(int32_t id, const std::string& sponsor = "Sponsor",
                      const std::string& name = "Town") {
  Config::Server s;
  s.id = id;
  s.sponsor = sponsor;
  s.name = name;
  s.country = "Land";
  return s;
}

// 12,345,678 bytes per second: "98.77 Mbps" in the default unit.
Reading transfer(StageType type, double progress, size_t servers = 0) {
  Reading reading;
  reading.stageType = type;
  reading.bandwidth = 12345678;
  // Shown in decimal megabytes with one digit: 123456789 becomes "123.5 MB".
  reading.bytes = 123456789;
  reading.progress = progress;
  // With a count of 0 the optional list stays unset, which is not the same as an empty list: an
  // unset one leaves the outputter with the list it kept from an earlier reading.
  if (servers > 0) {
    reading.servers.emplace();
    for (size_t i = 0; i < servers; ++i)
      reading.servers->push_back(server(static_cast<int32_t>(i + 1)));
  }
  return reading;
}

// Both values are in microseconds and are printed in milliseconds: 2000 and 100 appear as 2.00 and
// 0.10.
Reading latencyReading(int64_t latency, int64_t jitter) {
  Reading reading;
  reading.stageType = StageType::Latency;
  reading.latency = latency;
  reading.jitter = jitter;
  reading.progress = 1.0;
  return reading;
}

// Builds the whole frame a transfer() reading must give. The bar argument includes the spinner
// character, and percent comes already padded to two columns.
std::string frame(const std::string& label, const std::string& bar, const std::string& percent,
                  const std::string& tail = "") {
  // A full bar is 20 cells plus the spinner, 21 characters. The sizes are unsigned, so without the
  // test 20 - 21 would wrap to a huge count; with it the field just grows by one.
  std::string padded = bar + std::string(bar.size() < 20 ? 20 - bar.size() : 0, ' ');
  // Right-aligns the label in 11 columns: "Download" gets three blanks, "Upload" five. A label
  // longer than 11 would wrap the unsigned subtraction.
  std::string labelText = std::string(11 - label.size(), ' ') + label;
  return "\r" + labelText + ":    98.77 Mbps [" + padded + "] " + percent + "%  " + tail;
}

// Holds the streams, clock and configuration that outputters made in one test share. They are
// handed out by address or through a captured this, so an outputter must not outlive the fixture;
// as locals of the test body, they end before it.
class HumanReadableOutputterTest : public ::testing::Test {
 protected:
  std::unique_ptr<HumanReadableOutputter> make(const std::vector<std::string>& arguments = {},
                                               bool progressShown = true) {
    Testing::ParsedOptions options(arguments);
    ConsoleOutput output;
    output.lock = Posix::ThreadFactory().createLock();
    output.out = &out_;
    // Notes the level of each request for a stream, which lets a test see both which levels were
    // asked for and how often.
    output.logStream = [this](int level) -> std::ostream& {
      levels_.push_back(level);
      return log_;
    };
    // The outputter and the test hold the same clock, so advance() is seen by the next call.
    output.clock = clock_;
    return std::make_unique<HumanReadableOutputter>(&appConfig_, outputSettingsFrom(*options),
                                                    progressShown, output);
  }
  // What standard output received since the last call.
  std::string takeOutput() {
    std::string text = out_.str();
    out_.str("");
    return text;
  }

  std::shared_ptr<Testing::FakeClock> clock_ = std::make_shared<Testing::FakeClock>(0, 5000000);
  AppConfiguration appConfig_;
  std::ostringstream out_;
  std::ostringstream log_;
  std::vector<int> levels_;
};

TEST_F(HumanReadableOutputterTest, ServerLines) {
  auto outputter = make();
  outputter->onServerSelected(server(7), nullptr, "Example ISP");
  EXPECT_EQ(takeOutput(), "     Server: Sponsor - Town (id = 7)\n        ISP: Example ISP\n");
  // Texts from the service cannot drive the terminal.
  outputter->onServerSelected(server(8, "Evil\x1b[2J", "Town\r"), nullptr, "ISP\x07");
  // Each control character (escape, carriage return, bell) turns into one '?', while the printable
  // "[2J" after the escape is kept. Both labels are right-aligned in 11 columns.
  EXPECT_EQ(takeOutput(), "     Server: Evil?[2J - Town? (id = 8)\n        ISP: ISP?\n");
}

// Walks one outputter through a series of readings, because the interval and the spinner both
// depend on the frames drawn before.
TEST_F(HumanReadableOutputterTest, ProgressRedrawsAfterMoreThanTheInterval) {
  auto outputter = make();
  outputter->onProgress(transfer(StageType::Download, 0.5));
  // The first reading is drawn at once, with no earlier frame to wait for. Half of 20 cells gives
  // ten '=' and then the spinner.
  EXPECT_EQ(takeOutput(), frame("Download", "==========-", "50"));
  clock_->advance(100000);  // exactly the interval: no frame
  outputter->onProgress(transfer(StageType::Download, 0.55));
  EXPECT_EQ(takeOutput(), "");
  // The total is now 100001 since the last drawn frame. The reading that drew nothing did not
  // restart the interval, or this one would be held back as well.
  clock_->advance(1);
  outputter->onProgress(transfer(StageType::Download, 0.55));
  EXPECT_EQ(takeOutput(), frame("Download", "===========\\", "55"));
  // The spinner turns once per drawn frame.
  clock_->advance(100001);
  outputter->onProgress(transfer(StageType::Upload, 0.0));
  // The spinner goes on across the change of stage: '-', '\', '|', '/', then '-' again. The
  // percentage is padded to two columns.
  EXPECT_EQ(takeOutput(), frame("Upload", "|", " 0"));
  clock_->advance(100001);
  outputter->onProgress(transfer(StageType::Upload, 0.01));
  // One percent of 20 cells is 0.2, which is cut to no cell at all, so only the spinner stands in
  // the bar.
  EXPECT_EQ(takeOutput(), frame("Upload", "/", " 1"));
  clock_->advance(100001);
  outputter->onProgress(transfer(StageType::Upload, 0.02));
  EXPECT_EQ(takeOutput(), frame("Upload", "-", " 2"));
  // Other stages draw nothing.
  clock_->advance(100001);
  outputter->onProgress(latencyReading(1000, 100));
  // The interval had passed, so it is the latency stage that keeps the line from being drawn.
  EXPECT_EQ(takeOutput(), "");
}

// Cells and percent are cut, not rounded: 0.999 gives 19.98 cells and 99.9 percent, shown as 19
// and 99. Likewise 0.049 gives 0.98 cells and stays empty, while 0.05 fills the first.
TEST_F(HumanReadableOutputterTest, BarCellsAndPercent) {
  struct Case {
    double progress;
    std::string bar;
    std::string percent;
  };
  const Case cases[] = {
      {0.999, std::string(19, '=') + "-", "99"},
      {1.0, std::string(20, '=') + "-", "100"},
      {0.049, "-", " 4"},
      {0.05, "=-", " 5"},
      // Estimates outside 0 to 1 never leave the frame.
      {1.7, std::string(20, '=') + "-", "100"},
      {-0.2, "-", " 0"},
  };
  for (const Case& c : cases) {
    auto outputter = make();  // a fresh spinner
    outputter->onProgress(transfer(StageType::Download, c.progress));
    EXPECT_EQ(takeOutput(), frame("Download", c.bar, c.percent)) << c.progress;
  }
}

TEST_F(HumanReadableOutputterTest, AdditionalServers) {
  struct Case {
    size_t servers;
    std::string tail;    // of the progress frame
    std::string suffix;  // in the final line
  };
  // The first server is the main one and is not counted: three servers read as "2 additional
  // servers", two take the singular, and one gives no tail, only a blank in the final line.
  const Case cases[] = {
      {1, "", " "},
      {2, " - 1 additional server", "; 1 additional server"},
      {3, " - 2 additional servers", "; 2 additional servers"},
  };
  for (const Case& c : cases) {
    // A new outputter per case starts with no kept list and with the spinner at '-'.
    auto outputter = make();
    outputter->onProgress(transfer(StageType::Download, 0.5, c.servers));
    EXPECT_EQ(takeOutput(), frame("Download", "==========-", "50", c.tail));
    // The final reading carries no list: the kept one counts.
    outputter->onStageCompleted(transfer(StageType::Download, 1.0));
    // The clock has not moved since the frame, so a result line is printed without waiting for the
    // redraw interval.
    EXPECT_EQ(takeOutput(), "\r   Download:    98.77 Mbps (data used: 123.5 MB" + c.suffix + ") " +
                                kBlanks30 + "\n");
    // The download's list is forgotten once it completes.
    outputter->onStageCompleted(transfer(StageType::Upload, 1.0));
    EXPECT_EQ(takeOutput(),
              "\r     Upload:    98.77 Mbps (data used: 123.5 MB ) " + kBlanks30 + "\n");
  }
}

TEST_F(HumanReadableOutputterTest, LatencyLine) {
  auto decimal = make();
  // 1065 µs passes through single precision: 1.07, not 1.06.
  decimal->onStageCompleted(latencyReading(1065, 250));
  EXPECT_EQ(takeOutput(), "    Latency:     1.07 ms   (0.25 ms jitter)\n");
  // A binary unit shifts the columns: 12.35 follows three blanks, where one digit more than 1.07
  // with its five would leave four. The jitter gains a blank instead, "( 1.50".
  auto binary = make({"--unit=Mibps"});
  binary->onStageCompleted(latencyReading(12345, 1500));
  EXPECT_EQ(takeOutput(), "    Latency:   12.35 ms   ( 1.50 ms jitter)\n");
}

TEST_F(HumanReadableOutputterTest, PacketLossAndResultUrl) {
  struct Case {
    std::vector<std::string> arguments;
    double loss;
    std::string expected;
  };
  // A negative loss means that none was measured, while 0.0 is a real measurement and is printed
  // as a number. 12.345 is shown with one decimal.
  const Case cases[] = {
      {{}, -1.0, "Packet Loss: Not available.\n"},
      {{}, 0.0, "Packet Loss:     0.0%\n"},
      {{}, 12.345, "Packet Loss:    12.3%\n"},
      // A binary unit drops the blank before the number.
      {{"--unit=kibps"}, 2.5, "Packet Loss:    2.5%\n"},
  };
  for (const Case& c : cases) {
    auto outputter = make(c.arguments);
    Result::TestResult result;
    result.packetLoss.lossPercent = c.loss;
    outputter->onTestCompleted(result);
    EXPECT_EQ(takeOutput(), c.expected) << c.loss;
  }
  auto outputter = make();
  // The address is only kept at this point; onTestCompleted prints it, below the packet loss. The
  // loop above saved no result and so got no such line.
  outputter->onResultSaved("ABC", "https://results.test.invalid/r/abc");
  // A default-built result counts as one without a measured loss.
  outputter->onTestCompleted(Result::TestResult());
  EXPECT_EQ(takeOutput(),
            "Packet Loss: Not available.\n Result URL: https://results.test.invalid/r/abc\n");
}

TEST_F(HumanReadableOutputterTest, FailedLine) {
  // Has to exist before the failures below, whose messages go to the logger and not to the
  // outputter's own streams.
  Testing::ScopedCaptureLogger logger;
  auto outputter = make();
  // This reading makes upload the stage in progress; onTestFailed is given no stage and has to
  // take it from here.
  outputter->onProgress(transfer(StageType::Upload, 0.3));
  takeOutput();
  outputter->onTestFailed("Upload failed: connection reset");
  // Starts with '\r' and ends in blanks because it replaces the frame that is still on the
  // terminal line.
  EXPECT_EQ(takeOutput(), "\r     Upload: FAILED " + kBlanks43 + "\n");
  ASSERT_EQ(logger->lines().size(), 1u);
  EXPECT_EQ(logger->lines()[0].level, LogError);
  EXPECT_EQ(logger->lines()[0].message, "Upload failed: connection reset");

  // A stage that printed its result did not fail: a download that fails before
  // its first reading must not be shown as a failed latency test.
  auto latency = make();
  latency->onStageCompleted(latencyReading(1000, 10));
  takeOutput();
  latency->onTestFailed("Download failed");
  // No FAILED line appears, yet the message is still logged, as the next check shows.
  EXPECT_EQ(takeOutput(), "");
  // One logger collects the messages of all outputters in this test, so the newest is taken from
  // the end.
  EXPECT_EQ(logger->lines().back().message, "Download failed");

  // Told which stage failed, the outputter names that stage, with or without a reading of it.
  auto named = make();
  named->onStageCompleted(latencyReading(1000, 10));
  takeOutput();
  // Only a latency result has been seen here, so the name in the line can come from nothing but
  // the argument.
  named->onStageFailed(StageType::Download, "Download failed");
  EXPECT_EQ(takeOutput(), "\r   Download: FAILED " + kBlanks43 + "\n");
  auto during = make();
  during->onProgress(transfer(StageType::Upload, 0.3));
  takeOutput();
  during->onStageFailed(StageType::Upload, "Upload failed");
  EXPECT_EQ(takeOutput(), "\r     Upload: FAILED " + kBlanks43 + "\n");
}

// With no reading there is no stage to name, so standard output stays empty and the message alone
// goes to the logger.
TEST_F(HumanReadableOutputterTest, FailureBeforeAnyReadingOnlyLogs) {
  Testing::ScopedCaptureLogger logger;
  auto outputter = make();
  outputter->onTestFailed("Cannot connect");
  EXPECT_EQ(takeOutput(), "");
  ASSERT_EQ(logger->lines().size(), 1u);
  EXPECT_EQ(logger->lines()[0].message, "Cannot connect");
}

TEST_F(HumanReadableOutputterTest, NoFramesWhenProgressIsNotShown) {
  auto outputter = make({"-p", "no"}, false);
  outputter->onProgress(transfer(StageType::Download, 0.5));
  // Moves far past the redraw interval, so the silence of the second reading comes from the
  // switched-off progress and not from the clock.
  clock_->advance(1000000);
  outputter->onProgress(transfer(StageType::Download, 0.9));
  EXPECT_EQ(takeOutput(), "");
  outputter->onServerSelected(server(7), nullptr, "ISP");
  outputter->onStageCompleted(latencyReading(2000, 100));
  outputter->onStageCompleted(transfer(StageType::Download, 1.0));
  // Results are printed all the same, and the download line keeps its leading '\r' and trailing
  // blanks although there is no frame to cover.
  EXPECT_EQ(takeOutput(),
            "     Server: Sponsor - Town (id = 7)\n        ISP: ISP\n"
            "    Latency:     2.00 ms   (0.10 ms jitter)\n"
            "\r   Download:    98.77 Mbps (data used: 123.5 MB ) " +
                kBlanks30 + "\n");
}

TEST_F(HumanReadableOutputterTest, LogLinesWipeAndRedrawTheProgressLine) {
  auto outputter = make();
  outputter->logMessage(LogWarning, "", "", 1, "before any progress");
  // There is no progress line yet, so nothing is wiped and standard output is left alone.
  EXPECT_EQ(takeOutput(), "");
  EXPECT_EQ(log_.str(), "[warning] before any progress\n");

  outputter->onProgress(transfer(StageType::Download, 0.5));
  takeOutput();
  // Takes the clock past the interval, so the log call may draw a frame itself without a new
  // reading.
  clock_->advance(200000);
  // In a log message the escape character becomes '?', but the line break is kept, unlike the '\r'
  // in a server name.
  outputter->logMessage(LogError, "", "", 2, "lost \x1b[1mconnection\nsecond line");
  EXPECT_EQ(log_.str(),
            "[warning] before any progress\n[error] lost ?[1mconnection\nsecond line\n");
  // One entry per message: the stream is asked for once per log line, however many lines its text
  // has.
  EXPECT_EQ(levels_, (std::vector<int>{LogWarning, LogError}));
  // Wiped, then drawn again from the last reading.
  EXPECT_EQ(takeOutput(), kWipe + frame("Download", "==========\\", "50"));

  // Within the redraw interval the line is wiped and stays away until the next frame.
  outputter->logMessage(LogInfo, "", "", 3, "info");
  EXPECT_EQ(takeOutput(), kWipe);
  outputter->logMessage(LogInfo, "", "", 4, "info again");
  // The line is already gone, so a second log message in a row writes no second wipe.
  EXPECT_EQ(takeOutput(), "");
}

TEST_F(HumanReadableOutputterTest, SelectionDetails) {
  // Without the option, all three selection events pass without a line.
  auto quiet = make();
  quiet->onServerSelectionStarted(3);
  quiet->onServerLatency(server(7), 12346);
  quiet->onServerFailed(server(8), Error());
  EXPECT_EQ(takeOutput(), "");

  auto detailed = make({"--selection-details"});
  detailed->onServerSelectionStarted(3);
  detailed->onServerLatency(server(7), 12346);
  detailed->onServerLatency(server(9), 0);  // a server named by option: no line
  // Ids are right-aligned in 11 columns and times in seven, so 1234.57 fills its field and 12.35
  // gets two more blanks.
  detailed->onServerLatency(server(123456), 1234567);
  detailed->onServerFailed(server(8, "Other", "City"), Error());
  EXPECT_EQ(takeOutput(),
            "Selecting server:\n"
            "          7:  12.35 ms; Sponsor - Town\n"
            "     123456: 1234.57 ms; Sponsor - Town\n"
            "          8: Failed; Other - City\n");
}

TEST_F(HumanReadableOutputterTest, ResultIdentifiers) {
  auto outputter = make();
  EXPECT_TRUE(outputter->wantsSmoothedProgress());
  // An id set here is turned to lower case, whereas onResultSaved stores its id as given, replaces
  // this one and marks the result as persisted.
  outputter->setResultId("0F1E2D3C-AB");
  EXPECT_EQ(outputter->getResultId(), "0f1e2d3c-ab");
  EXPECT_FALSE(outputter->isPersisted());
  outputter->onResultSaved("Result-XY", "https://r.test.invalid/Result-XY");
  EXPECT_EQ(outputter->getResultId(), "Result-XY");
  EXPECT_EQ(outputter->getShareUrl(), "https://r.test.invalid/Result-XY");
  EXPECT_TRUE(outputter->isPersisted());
}

TEST_F(HumanReadableOutputterTest, ServerTable) {
  auto outputter = make();
  // The second sponsor is longer than its column. It is not cut; one blank still parts it from the
  // town, and the rest of that row moves to the right.
  outputter->showServerList({server(7), server(1234, std::string(34, 'S'), "Very Long Town Name")});
  EXPECT_EQ(takeOutput(),
            "Closest servers:\n\n"
            "    ID  Name                           Location             Country\n" +
                std::string(78, '=') +
                "\n"
                "     7  Sponsor                        Town                 Land\n"
                "  1234  " +
                std::string(34, 'S') + " Very Long Town Name  Land\n");
}

}  // namespace
}  // namespace Quarn::Tachymark
