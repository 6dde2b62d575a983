// The JSON outputter's values and final documents, read back with a strict
// reader: numbers stay numbers, texts stay texts whatever they look like.
#include "cli/output/JSONOutputter.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "support/cli/JSONOutputterFixture.h"
#include "support/platform/Prerequisites.h"

namespace Quarn::Tachymark::Testing {
namespace {

using boost::property_tree::ptree;
using Quarn::Testing::parseStrictJson;
using Quarn::Testing::pythonAcceptsJson;
using Mode = JSONOutputter::Mode;

// Checks JSON output in two steps: single values passed through JsonValueText and
// jsonDocumentText, then whole documents from an outputter that is fed the events of a run.
// Everything is read back with a strict reader, so the tests see types as well as values, and raw
// text is compared only where layout or escaping matters. In the fixture tests the events come
// first and the closing call writes the document, which takeOutput() then collects. Numbers are
// written with 17 significant digits, so 0.1 becomes 0.10000000000000001.
TEST(JsonValueTextTest, NumbersArePlainDecimalsThatReadBackExactly) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Values that are not finite have no JSON number, so they are written as null.
  const Case cases[] = {
      {0.1, "0.10000000000000001"},
      {1.0, "1"},
      {0.0, "0"},
      {0.001, "0.001"},
      {-1.5, "-1.5"},
      {123456.789, "123456.789"},
      // Small and large doubles would come out of the stream with an exponent.
      {1e-05, "0.000010000000000000001"},
      {-2.5e-07, "-0.00000024999999999999999"},
      {1e+20, "100000000000000000000"},
      {1.5e+17, "150000000000000000"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Case& c : cases) {
    const std::string text = JsonValueText::number(c.value);
    EXPECT_EQ(text, c.text) << c.value;
    ptree document;
    // A property tree stores strings only, so what marks a value as number or text has to travel
    // inside the string that JsonValueText returns.
    document.put("v", text);
    for (bool pretty : {false, true}) {
      const auto value = parseStrictJson(jsonDocumentText(document, pretty));
      ASSERT_TRUE(value) << c.text;
      if (!std::isfinite(c.value)) {
        EXPECT_TRUE(value->at("v").isNull());
      } else {
        // Exact equality is meant: 17 significant digits are enough to restore any double bit for
        // bit.
        EXPECT_EQ(value->at("v").number(), c.value) << c.text;
      }
    }
  }
  // The smallest and largest doubles too.
  for (double value : {5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -1e-300}) {
    // Without an exponent these take about 300 digits or more: 5e-324 has over 300 zeros after the
    // point, and the largest double has 309 digits before it.
    ptree document;
    document.put("v", JsonValueText::number(value));
    const auto read = parseStrictJson(jsonDocumentText(document, false));
    ASSERT_TRUE(read) << value;
    EXPECT_EQ(read->at("v").number(), value);
  }
}

TEST(JsonValueTextTest, TextsStayTexts) {
  struct Case {
    std::string value;
    std::string read;  // as a strict reader returns it
  };
  // The first rows look like numbers, literals or an array and would change type if written
  // without quotes; "0042" would also lose its zeros. In the row with bad bytes, each offending
  // byte becomes one replacement character, so the cut-off pair at the end gives two.
  const Case cases[] = {
      {"0042", "0042"},
      {"12", "12"},
      {"-1.5", "-1.5"},
      {"true", "true"},
      {"null", "null"},
      {"[]", "[]"},
      {"", ""},
      {"https://example.net/a/b", "https://example.net/a/b"},
      {"say \"hi\"\\", "say \"hi\"\\"},
      {"line\nbreak\ttab\x01\x1b", "line\nbreak\ttab\x01\x1b"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      // Bytes that are no UTF-8 would make the document unreadable.
      {"bad\xff\xc0\x80x\xe2\x82",
       "bad\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd"},
      // The writers' own markers inside a text change nothing.
      {"__STRING__7__ENDSTRING__", "__STRING__7__ENDSTRING__"},
      {"x\"__STRING__", "x\"__STRING__"},
      {"__ENDSTRING__\"", "__ENDSTRING__\""},
  };
  for (const Case& c : cases) {
    ptree document;
    document.put("v", JsonValueText::text(c.value));
    // Children with empty keys are how a property tree holds an array. Elements are checked too,
    // since they are written by another path than named members.
    ptree array;
    array.push_back({"", ptree(JsonValueText::text(c.value))});
    array.push_back({"", ptree(JsonValueText::text(c.value))});
    document.put_child("a", array);
    for (bool pretty : {false, true}) {
      const std::string written = jsonDocumentText(document, pretty);
      const auto value = parseStrictJson(written);
      ASSERT_TRUE(value) << written;
      ASSERT_TRUE(value->at("v").isString()) << written;
      // The text read differs from the one written only in the row with invalid UTF-8.
      EXPECT_EQ(value->at("v").text, c.read) << written;
      ASSERT_EQ(value->at("a").elements.size(), 2u);
      for (const JsonValue& element : value->at("a").elements) {
        ASSERT_TRUE(element.isString()) << written;
        EXPECT_EQ(element.text, c.read);
      }
    }
  }
}

// A whole run: selection by latency, three download servers, upload, packet loss.
void runScenario(JSONOutputter& outputter) {
  // An id of digits only, with leading zeros, which has to come out as a text.
  outputter.setResultId("0042");
  PingDetails details;
  details.remoteIp = "198.51.100.1";
  outputter.onServerSelected(server(7, "1234", "Town"), &details, "Example ISP");
  outputter.onTestStarted("192.0.2.7",
                          NetworkInfo({"10.0.0.2", "tun0", "02:00:00:00:00:01"}, "203.0.113.9"));
  // Microseconds again: the document holds 15.999 and 0.001 milliseconds.
  outputter.onStageCompleted(latencyReading(15999, 1));
  // The elapsed time of 10123456 is reported as 10123: microseconds cut to whole milliseconds. The
  // three servers are what makes a list appear under "download".
  Reading download = transfer(StageType::Download, 1000000, 1.0, 10123456, 3);
  download.bandwidth = 125000;
  outputter.onStageCompleted(download);
  // Chosen to tell cutting from rounding: 10000999 must give 10000, not 10001.
  Reading upload = transfer(StageType::Upload, 2000000, 1.0, 10000999);
  upload.bandwidth = 250000;
  outputter.onStageCompleted(upload);
  // Has to come before onTestCompleted, which writes the document and can include only what it has
  // been told by then.
  outputter.onResultSaved("0042", "https://example.net/result/42");
  Result::TestResult result;
  result.packetLoss.lossPercent = 1e-05;
  outputter.onTestCompleted(result);
}

TEST_F(JSONOutputterTest, ResultDocument) {
  auto outputter = make(Mode::Compact);
  runScenario(*outputter);
  const std::string written = takeOutput();
  // The first line break is also the last character, so there is exactly one.
  EXPECT_EQ(written.find('\n'), written.size() - 1) << "one line: " << written;
  // Looked up in the raw text, because a reader would accept "\/" as well and hide escaped
  // slashes.
  EXPECT_NE(written.find("\"https://example.net/result/42\""), std::string::npos);
  const JsonValue result = document(written);

  // Comparing the key vectors fixes the order of the members as well as their names.
  EXPECT_EQ(result.keys(),
            (std::vector<std::string>{"type", "timestamp", "ping", "download", "upload",
                                      "packetLoss", "isp", "interface", "server", "result"}));
  EXPECT_EQ(result.at("type").text, "result");
  EXPECT_EQ(result.at("timestamp").text, kTimestamp);
  EXPECT_EQ(result.at("ping").keys(), (std::vector<std::string>{"jitter", "latency"}));
  EXPECT_EQ(result.at("ping.jitter").number(), 0.001);
  EXPECT_EQ(result.at("ping.latency").number(), 15.999);
  EXPECT_EQ(result.at("download").keys(),
            (std::vector<std::string>{"servers", "bandwidth", "bytes", "elapsed"}));
  EXPECT_EQ(result.at("download.bandwidth").integer(), 125000);
  EXPECT_EQ(result.at("download.bytes").integer(), 1000000);
  EXPECT_EQ(result.at("download.elapsed").integer(), 10123);
  const auto& downloadServers = result.at("download.servers").elements;
  // Stops here if the count is wrong, since the checks below index the third entry.
  ASSERT_EQ(downloadServers.size(), 3u);
  EXPECT_EQ(downloadServers[2].keys(),
            (std::vector<std::string>{"id", "host", "port", "name", "location", "country"}));
  EXPECT_EQ(downloadServers[2].at("id").integer(), 3);
  EXPECT_EQ(downloadServers[2].at("port").integer(), 8080);
  // One upload server: no list.
  EXPECT_EQ(result.at("upload").keys(),
            (std::vector<std::string>{"bandwidth", "bytes", "elapsed"}));
  EXPECT_EQ(result.at("upload.elapsed").integer(), 10000);
  // A small loss stays a number.
  EXPECT_EQ(result.at("packetLoss").number(), 1e-05);
  EXPECT_EQ(result.at("isp").text, "Example ISP");
  EXPECT_EQ(result.at("interface").keys(),
            (std::vector<std::string>{"internalIp", "name", "macAddr", "isVpn", "externalIp"}));
  EXPECT_EQ(result.at("interface.internalIp").text, "10.0.0.2");
  EXPECT_EQ(result.at("interface.name").text, "tun0");
  EXPECT_EQ(result.at("interface.macAddr").text, "02:00:00:00:00:01");
  // The interface named tun0 is reported as a VPN, and as a real boolean, not as the text "true".
  EXPECT_TRUE(result.at("interface.isVpn").isBoolean());
  EXPECT_TRUE(result.at("interface.isVpn").boolean);
  EXPECT_EQ(result.at("interface.externalIp").text, "203.0.113.9");
  EXPECT_EQ(result.at("server").keys(),
            (std::vector<std::string>{"id", "host", "port", "name", "location", "country", "ip"}));
  EXPECT_EQ(result.at("server.id").integer(), 7);
  // A sponsor of digits only is still a name.
  EXPECT_TRUE(result.at("server.name").isString());
  EXPECT_EQ(result.at("server.name").text, "1234");
  EXPECT_EQ(result.at("server.ip").text, "192.0.2.7");
  EXPECT_EQ(result.at("result").keys(), (std::vector<std::string>{"id", "url", "persisted"}));
  EXPECT_TRUE(result.at("result.id").isString());
  EXPECT_EQ(result.at("result.id").text, "0042");
  EXPECT_EQ(result.at("result.url").text, "https://example.net/result/42");
  EXPECT_TRUE(result.at("result.persisted").boolean);
  EXPECT_EQ(takeLog(), "");
  // Stands last, so that all checks with the strict reader have run before Python is needed.
  TACHYMARK_REQUIRE(kPython3);
  EXPECT_TRUE(pythonAcceptsJson(written)) << written;
}

TEST_F(JSONOutputterTest, PrettyModeHasTheSameContentIndented) {
  auto compact = make(Mode::Compact);
  runScenario(*compact);
  // Both outputters write to the same fixture stream, so it is emptied before the second run.
  const std::string compactText = takeOutput();
  auto pretty = make(Mode::Pretty);
  runScenario(*pretty);
  const std::string prettyText = takeOutput();
  EXPECT_GT(std::count(prettyText.begin(), prettyText.end(), '\n'), 40) << prettyText;
  // Pins the indent of four blanks per level, and that the jitter is written without quotes.
  EXPECT_NE(prettyText.find("\n    \"ping\": {\n        \"jitter\": 0.001,"), std::string::npos)
      << prettyText;
  // Can compare whole documents because the timestamp is the fixture's fixed one in both runs.
  EXPECT_EQ(document(prettyText), document(compactText));
  TACHYMARK_REQUIRE(kPython3);
  EXPECT_TRUE(pythonAcceptsJson(prettyText));
}

TEST_F(JSONOutputterTest, RunWithoutStagesOrUploadOrExternalAddress) {
  auto outputter = make(Mode::Compact);
  outputter->setResultId("AbC-123");
  // No details and an empty provider name: "isp" is still present, as an empty text.
  outputter->onServerSelected(server(9), nullptr, "");
  outputter->onTestStarted("", NetworkInfo({"10.0.0.2", "eth0", "02:00:00:00:00:01"}));
  outputter->onTestCompleted(Result::TestResult());
  const JsonValue result = document(takeOutput());
  // No external address: no interface object; no measured loss: no packetLoss.
  EXPECT_EQ(result.keys(), (std::vector<std::string>{"type", "timestamp", "ping", "download",
                                                     "upload", "isp", "server", "result"}));
  // Stages that never reported keep their objects, filled with zeros, so a consumer can rely on
  // the three keys.
  EXPECT_EQ(result.at("ping.latency").integer(), 0);
  EXPECT_EQ(result.at("download.bandwidth").integer(), 0);
  EXPECT_EQ(result.at("upload.bytes").integer(), 0);
  EXPECT_TRUE(result.at("isp").isString());
  // Neither the missing details nor the empty address given to onTestStarted supplied one, so the
  // key is left out.
  EXPECT_FALSE(result.at("server").has("ip"));
  EXPECT_EQ(result.at("result").keys(), (std::vector<std::string>{"id", "persisted"}));
  // The id set as "AbC-123" comes back in lower case. As no result was saved, there is no "url"
  // and "persisted" is false.
  EXPECT_EQ(result.at("result.id").text, "abc-123");
  EXPECT_FALSE(result.at("result.persisted").boolean);
}

TEST_F(JSONOutputterTest, ErrorDocumentInEveryMode) {
  for (Mode mode : {Mode::Pretty, Mode::Compact, Mode::Lines}) {
    auto outputter = make(mode);
    // Holds quotes, a line break and a byte that is not UTF-8, each of which would spoil the
    // document if copied as it is.
    outputter->onTestFailed("Download failed: \"reset\"\nat 12/34 \xff");
    const std::string written = takeOutput();
    const JsonValue error = document(written);
    EXPECT_EQ(error.keys(), std::vector<std::string>{"error"});
    EXPECT_EQ(error.at("error").text, "Download failed: \"reset\"\nat 12/34 \xef\xbf\xbd");
    if (mode != Mode::Pretty) {
      // The line break inside the message must be escaped, or it would split the document in the
      // two modes of one line each.
      EXPECT_EQ(written.find('\n'), written.size() - 1);
    }
  }
}

TEST_F(JSONOutputterTest, LogDocumentsOnTheLevelsStream) {
  auto outputter = make(Mode::Compact);
  outputter->logMessage(LogWarning, "", "", 12, "Server said \"12\"");
  outputter->logMessage(LogDebug, "", "", 13, "0042");
  EXPECT_EQ(levels_, (std::vector<int>{LogWarning, LogDebug}));
  // Log documents go only to the stream chosen for their level; standard output keeps nothing but
  // results.
  EXPECT_EQ(takeOutput(), "");
  const std::vector<JsonValue> logged = lines(takeLog());
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].keys(), (std::vector<std::string>{"type", "timestamp", "message", "level"}));
  EXPECT_EQ(logged[0].at("type").text, "log");
  EXPECT_EQ(logged[0].at("timestamp").text, kTimestamp);
  EXPECT_EQ(logged[0].at("message").text, "Server said \"12\"");
  EXPECT_EQ(logged[0].at("level").text, "warning");
  // A message of digits is still a text.
  EXPECT_TRUE(logged[1].at("message").isString());
  EXPECT_EQ(logged[1].at("level").text, "debug");

  auto pretty = make(Mode::Pretty);
  pretty->logMessage(LogError, "", "", 14, "broken");
  const std::string text = takeLog();
  // Log documents follow the mode as well: here they spread over several lines, so the text is
  // read as one document and not line by line.
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(document(text).at("level").text, "error");
}

TEST_F(JSONOutputterTest, ServerList) {
  auto compact = make(Mode::Compact);
  compact->showServerList({server(1, "12"), server(2, "Two \"quoted\"", "Town/City")});
  const JsonValue list = document(takeOutput());
  EXPECT_EQ(list.keys(), (std::vector<std::string>{"type", "timestamp", "servers"}));
  EXPECT_EQ(list.at("type").text, "serverList");
  const auto& entries = list.at("servers").elements;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("name").text, "12");
  EXPECT_EQ(entries[1].at("name").text, "Two \"quoted\"");
  EXPECT_EQ(entries[1].at("location").text, "Town/City");
  EXPECT_EQ(entries[1].at("host").text, "host2.example.net");

  // No servers: an empty list, not an empty text.
  compact->showServerList({});
  // A property tree node without children would be written as "" by itself, so the empty list
  // needs its own treatment.
  EXPECT_TRUE(document(takeOutput()).at("servers").isArray());

  auto jsonl = make(Mode::Lines);
  // In this mode there is no enclosing document: each server is a line of its own, with "type" and
  // "timestamp" added after its own fields.
  jsonl->showServerList(servers(3));
  const std::vector<JsonValue> perServer = lines(takeOutput());
  ASSERT_EQ(perServer.size(), 3u);
  for (size_t i = 0; i < perServer.size(); ++i) {
    EXPECT_EQ(perServer[i].keys(),
              (std::vector<std::string>{"id", "host", "port", "name", "location", "country", "type",
                                        "timestamp"}));
    EXPECT_EQ(perServer[i].at("id").integer(), static_cast<int64_t>(i + 1));
    EXPECT_EQ(perServer[i].at("type").text, "serverList");
    EXPECT_EQ(perServer[i].at("timestamp").text, kTimestamp);
  }
}

TEST_F(JSONOutputterTest, FactoryModes) {
  struct Case {
    const char* format;
    int progress;
    Mode mode;
  };
  // The progress value matters only for "json": 1 switches it to lines, while 0 and -1 leave it
  // compact. "jsonl" and "json-pretty" keep their mode whatever the value.
  const Case cases[] = {
      {"json", -1, Mode::Compact}, {"json", 0, Mode::Compact},       {"json", 1, Mode::Lines},
      {"jsonl", 0, Mode::Lines},   {"json-pretty", 1, Mode::Pretty},
  };
  Quarn::Testing::ParsedOptions options({});
  for (const Case& c : cases) {
    OutputterArguments arguments{&appConfig_, outputSettingsFrom(*options), c.progress, false, {}};
    auto outputter = makeOutputter(c.format, arguments);
    auto* json = dynamic_cast<JSONOutputter*>(outputter.get());
    // The cast gives null if the factory returned another kind of outputter, so the mode may be
    // read only after this.
    ASSERT_NE(json, nullptr) << c.format;
    EXPECT_EQ(json->getMode(), c.mode) << c.format << " " << c.progress;
  }
}

}  // namespace
}  // namespace Quarn::Tachymark::Testing
