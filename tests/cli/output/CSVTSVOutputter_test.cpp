// The CSV and TSV result lines, the server table and the log lines; fields from
// servers can neither split a record nor add a field.
#include "cli/output/CSVTSVOutputter.h"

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

// Host and country are fixed, as the tests vary only the texts that need quoting or replacing.
Config::Server server(int32_t id, const std::string& sponsor, const std::string& name) {
  Config::Server s;
  s.id = id;
  s.host = "host.example.net:8080";
  s.sponsor = sponsor;
  s.name = name;
  s.country = "Land";
  return s;
}

Reading finalReading(StageType type, int64_t bandwidth, uint64_t bytes, size_t servers = 0) {
  Reading reading;
  reading.stageType = type;
  reading.bandwidth = bandwidth;
  reading.bytes = bytes;
  reading.progress = 1.0;
  // With 0 the server list stays unset, which is a different case from an empty list.
  if (servers > 0) reading.servers = std::vector<Config::Server>(servers);
  return reading;
}

// The fields of one CSV line as a reader of quoted fields sees them.
std::vector<std::string> csvFields(const std::string& line) {
  // Undoes CSV quoting in one pass: inside quotes a doubled quote is one character and a comma is
  // plain text. For example "Two ""2""" is read back as Two "2".
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // The pair has to be tested before the single quote, or its first half would end the field.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // The last field has no comma after it, so it is added here.
  fields.push_back(field);
  return fields;
}

std::vector<std::string> tsvFields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream stream(line);
  for (std::string field; std::getline(stream, field, '\t');) fields.push_back(field);
  // getline reports nothing after a final tab, so an empty last field would be lost and the field
  // count would be one short.
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  // Splits at line feeds only, so one that slipped through from a server text would show up as an
  // extra line.
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

class CSVTSVOutputterTest : public ::testing::Test {
 protected:
  std::unique_ptr<CSVTSVOutputter> make(bool tabSeparated,
                                        const std::vector<std::string>& arguments = {}) {
    Testing::ParsedOptions options(arguments);
    ConsoleOutput output;
    output.lock = Posix::ThreadFactory().createLock();
    output.out = &out_;
    output.logStream = [this](int level) -> std::ostream& {
      levels_.push_back(level);
      return log_;
    };
    output.clock = clock_;
    return std::make_unique<CSVTSVOutputter>(&appConfig_, outputSettingsFrom(*options),
                                             tabSeparated, output);
  }
  std::string takeOutput() {
    std::string text = out_.str();
    out_.str("");
    return text;
  }

  // A whole run; the loss is not available when negative.
  void run(CSVTSVOutputter& outputter, const Config::Server& chosen, double loss,
           const std::string& shareUrl, size_t downloadServers) {
    // Calls the outputter in the order of a real run. The values are gathered from the separate
    // events, and the tests read the output after onTestCompleted has ended the run.
    outputter.onServerSelected(chosen, nullptr, "ISP");
    Reading latency;
    latency.stageType = StageType::Latency;
    // Latency and jitter are given in thousandths of the printed unit: 15999 appears as 15.999 and
    // 1065 as 1.065.
    latency.latency = 15999;
    latency.jitter = 1065;
    outputter.onStageCompleted(latency);
    outputter.onStageCompleted(finalReading(StageType::Download, 125000, 1000000, downloadServers));
    outputter.onStageCompleted(finalReading(StageType::Upload, 250000, 2000000));
    // An empty address stands for a result that was not saved, so the event is left out.
    if (!shareUrl.empty()) outputter.onResultSaved("42", shareUrl);
    Result::TestResult result;
    result.packetLoss.lossPercent = loss;
    outputter.onTestCompleted(result);
  }

  std::shared_ptr<Testing::FakeClock> clock_ =
      std::make_shared<Testing::FakeClock>(Testing::utcMicros(2024, 5, 6, 7, 8, 9, 250), 5000000);
  AppConfiguration appConfig_;
  std::ostringstream out_;
  std::ostringstream log_;
  std::vector<int> levels_;
};

TEST_F(CSVTSVOutputterTest, ResultLineWithAndWithoutHeader) {
  struct Case {
    bool tab;
    bool header;
    double loss;
    size_t downloadServers;
    std::string expected;
  };
  const std::string csvHeader =
      "\"server name\",\"server id\",\"latency\",\"jitter\",\"packet loss\",\"download\","
      "\"upload\",\"download bytes\",\"upload bytes\",\"share url\",\"download server count\"\n";
  const std::string tsvHeader =
      "server name\tserver id\tlatency\tjitter\tpacket loss\tdownload\tupload\tdownload "
      "bytes\tupload bytes\tshare url\tdownload server count\n";
  // CSV quotes each field and doubles inner quotes, while TSV leaves quotes as they are. A
  // negative loss prints N/A but 0.0 prints 0, so a measured zero stays distinct. The server count
  // is 1 for a download without a server list, and otherwise the list's size, here 1 or 3.
  const Case cases[] = {
      {false, false, 0.5, 3,
       "\"Big \"\"One\"\" - Town\",\"7\",\"15.999\",\"1.065\",\"0.5\",\"125000\",\"250000\","
       "\"1000000\",\"2000000\",\"https://example.net/r/42\",\"3\"\n"},
      {false, true, -1.0, 0,
       csvHeader +
           "\"Big \"\"One\"\" - Town\",\"7\",\"15.999\",\"1.065\",\"N/A\",\"125000\",\"250000\","
           "\"1000000\",\"2000000\",\"https://example.net/r/42\",\"1\"\n"},
      {true, false, 0.0, 1,
       "Big \"One\" - Town\t7\t15.999\t1.065\t0\t125000\t250000\t1000000\t2000000\t"
       "https://example.net/r/42\t1\n"},
      {true, true, -1.0, 3,
       tsvHeader + "Big \"One\" - Town\t7\t15.999\t1.065\tN/A\t125000\t250000\t1000000\t2000000\t"
                   "https://example.net/r/42\t3\n"},
  };
  for (const Case& c : cases) {
    auto outputter = make(
        c.tab, c.header ? std::vector<std::string>{"--output-header"} : std::vector<std::string>{});
    run(*outputter, server(7, "Big \"One\"", "Town"), c.loss, "https://example.net/r/42",
        c.downloadServers);
    EXPECT_EQ(takeOutput(), c.expected) << (c.tab ? "tsv" : "csv") << (c.header ? " header" : "");
  }
}

TEST_F(CSVTSVOutputterTest, ServerTextsCannotSplitOrForgeARecord) {
  // Tries to close the quoted field, open another and start a new record, with a tab to do the
  // same in TSV.
  const std::string sponsor = "Evil\",\"99\r\nnext\ttab";
  const std::string shareUrl = "https://example.net/r/1\",\"2";
  for (bool tab : {false, true}) {
    auto outputter = make(tab);
    run(*outputter, server(7, sponsor, "Town\n"), -1.0, shareUrl, 0);
    const std::vector<std::string> lines = linesOf(takeOutput());
    ASSERT_EQ(lines.size(), 1u) << (tab ? "tsv" : "csv");
    const std::vector<std::string> fields = tab ? tsvFields(lines[0]) : csvFields(lines[0]);
    // Eleven is the number of columns in the header, so a text that broke out of its field would
    // change it.
    ASSERT_EQ(fields.size(), 11u) << lines[0];
    // Each control character becomes one question mark, so the carriage return and line feed give
    // two. Quotes and commas survive, because the CSV quoting already covers them and TSV does not
    // split on them.
    EXPECT_EQ(fields[0], "Evil\",\"99??next?tab - Town?");
    EXPECT_EQ(fields[9], shareUrl);
    EXPECT_EQ(fields[1], "7");
  }
}

TEST_F(CSVTSVOutputterTest, ServerTable) {
  // The sponsor is printed under Name and the server's name under Location. The tab inside
  // "City,\tNorth" is replaced in both formats, but the comma is kept.
  const std::vector<Config::Server> list = {server(1, "One", "Town"),
                                            server(2, "Two \"2\"", "City,\tNorth")};
  auto csv = make(false, {"--output-header"});
  csv->showServerList(list);
  EXPECT_EQ(takeOutput(),
            "\"ID\",\"Name\",\"Location\",\"Country\",\"Host\"\n"
            "\"1\",\"One\",\"Town\",\"Land\",\"host.example.net:8080\"\n"
            "\"2\",\"Two \"\"2\"\"\",\"City,?North\",\"Land\",\"host.example.net:8080\"\n");
  // The heading is printed without the output-header option too.
  auto tsv = make(true);
  tsv->showServerList(list);
  EXPECT_EQ(takeOutput(),
            "ID\tName\tLocation\tCountry\tHost\n"
            "1\tOne\tTown\tLand\thost.example.net:8080\n"
            "2\tTwo \"2\"\tCity,?North\tLand\thost.example.net:8080\n");
}

TEST_F(CSVTSVOutputterTest, LogLinesGoToStandardErrorWithTheTime) {
  auto outputter = make(false);
  // The escape character is replaced so that server text cannot control the terminal. Line feeds
  // stay in log lines, unlike in result fields.
  outputter->logMessage(LogInfo, "", "", 1, "Selected \x1b[2Jserver\nsecond line");
  outputter->logMessage(LogDebug, "", "", 2, "debug");
  EXPECT_EQ(log_.str(),
            "[2024-05-06 07:08:09.250] [info] Selected ?[2Jserver\nsecond line\n"
            "[2024-05-06 07:08:09.250] [debug] debug\n");
  // Both lines ask for the LogError stream whatever their own level, which keeps them out of the
  // result output checked next.
  EXPECT_EQ(levels_, (std::vector<int>{LogError, LogError}));
  EXPECT_EQ(takeOutput(), "");

  // A failed test is reported through the engine logger rather than through logStream, so that
  // logger has to be captured before the call.
  Testing::ScopedCaptureLogger logger;
  outputter->onTestFailed("Upload failed");
  ASSERT_EQ(logger->lines().size(), 1u);
  EXPECT_EQ(logger->lines()[0].level, LogError);
  EXPECT_EQ(logger->lines()[0].message, "Test failed to complete: Upload failed");
}

}  // namespace
}  // namespace Quarn::Tachymark
