// Whole runs of the real program in every machine-readable format, inside a
// private network namespace against the test server. Every JSON text is read
// by the strict reader and by python3's json module.
#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli/EndToEnd.h"
#include "support/platform/Prerequisites.h"
#include "support/platform/StrictJson.h"
#include "support/platform/TestServer.h"

namespace Quarn::Testing {
namespace {

// The newline that ends the text adds no empty last line: "a\nb\n" and "a\nb" both give two lines.
// Empty text gives none, while a blank line in the middle is kept, so a stray one shows up in the
// counts the tests check.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The keys of every object, recursively, with the kinds of the values: two
// runs measure different numbers but write the same shape.
std::string shape(const JsonValue& value) {
  // For example {"id":1,"tags":["x",null]} becomes "{id:n,tags:[s,null,],}". Names and array
  // lengths are part of the text, so a missing member or an extra element makes two shapes differ,
  // while another number or string does not.
  switch (value.kind) {
    case JsonValue::Kind::Object: {
      std::string text = "{";
      for (const auto& member : value.members)
        text += member.first + ":" + shape(member.second) + ",";
      return text + "}";
    }
    case JsonValue::Kind::Array: {
      std::string text = "[";
      for (const JsonValue& element : value.elements) text += shape(element) + ",";
      return text + "]";
    }
    case JsonValue::Kind::String:
      return "s";
    case JsonValue::Kind::Number:
      return "n";
    case JsonValue::Kind::Boolean:
      return "b";
    default:
      return "null";
  }
}

// Each test calls serve() first, then starts the program through run_ and hands the ProgramRun to
// the static readers below, which check both output streams.
class OutputFormatsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    TACHYMARK_REQUIRE(kUserNamespace);
    TACHYMARK_REQUIRE(kPython3);  // the second reader of every JSON text
    ASSERT_TRUE(run_.ready()) << run_.error();
  }

  // A test server listed twice (ids 1 and 2); the first sponsor is made of
  // digits only and must stay a text.
  void serve(const std::vector<std::string>& arguments = {}) {
    // The server has to run before the configuration is written, because its port goes into both
    // entries.
    server_ = std::make_unique<TestServer>(arguments);
    ASSERT_TRUE(server_->running()) << server_->error();
    ConfiguredServer first;
    first.port = server_->port();
    first.sponsor = "1234";
    // The copy keeps the port, so ids 1 and 2 reach the same server and differ only in id, name
    // and sponsor.
    ConfiguredServer second = first;
    second.id = 2;
    second.name = "Second";
    // After the C++ escapes the text is Net, \"Quoted\" and after the JSON ones Net, "Quoted". The
    // comma and the quotes are there to test the escaping of the JSON list and the CSV line.
    second.sponsor = "Net, \\\"Quoted\\\"";  // escaped for the configuration's JSON
    ASSERT_TRUE(run_.writeConfiguration(configurationDocument({first, second})));
  }

  static std::string describe(const ProgramRun& result) {
    return "status " + std::to_string(result.status) + (result.timedOut ? " (timed out)" : "") +
           "\n--- stdout\n" + result.out + "\n--- stderr\n" + result.err;
  }

  // The one document of standard output, read strictly by both readers.
  static JsonValue onlyDocument(const ProgramRun& result) {
    std::string error;
    std::optional<JsonValue> value = parseStrictJson(result.out, &error);
    if (!value) {
      // ASSERT macros return without a value, so they cannot be used in a function that returns
      // one. The failure is recorded instead and the caller goes on with a default value.
      ADD_FAILURE() << error << "\n" << describe(result);
      return JsonValue();
    }
    EXPECT_TRUE(pythonAcceptsJson(result.out)) << describe(result);
    return *value;
  }

  // One document per line, read strictly by both readers.
  static std::vector<JsonValue> documentLines(const ProgramRun& result) {
    std::string error;
    auto values = parseJsonLines(result.out, &error);
    if (!values) {
      ADD_FAILURE() << error << "\n" << describe(result);
      return {};
    }
    const std::vector<std::string> lines = linesOf(result.out);
    const std::vector<bool> python = pythonAcceptsJson(lines);
    // There is one answer per line, so comparing with a vector of the same length catches a
    // missing answer as well as a refused line.
    EXPECT_EQ(python, std::vector<bool>(lines.size(), true)) << describe(result);
    return *values;
  }

  // Standard error: the console logger's own lines from before the outputter
  // existed (the configuration download), then only log documents.
  static void expectLogDocuments(const ProgramRun& result) {
    std::vector<std::string> lines = linesOf(result.err);
    // Only the leading lines that start with "[" are skipped: with two such lines and then
    // documents, first ends at 2. A plain line after the first document stays in the list and
    // fails the strict reader.
    size_t first = 0;
    while (first < lines.size() && lines[first].rfind("[", 0) == 0) ++first;
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
    for (const std::string& line : lines) {
      std::optional<JsonValue> value = parseStrictJson(line);
      ASSERT_TRUE(value) << line << "\n" << describe(result);
      EXPECT_EQ(value->at("type").text, "log") << line;
    }
    // With nothing left after the plain lines there is no text to give to python, and a run that
    // logged no document passes.
    if (!lines.empty()) {
      EXPECT_EQ(pythonAcceptsJson(lines), std::vector<bool>(lines.size(), true));
    }
  }

  // Fits only runs with "-s 1": the id and the sponsor expected here are those of the first
  // configured server.
  static void expectMeasuredResult(const JsonValue& result) {
    EXPECT_EQ(result.at("type").text, "result");
    EXPECT_GT(result.at("ping.latency").number(), 0.0);
    EXPECT_GT(result.at("download.bytes").integer(), 0);
    EXPECT_GT(result.at("upload.bytes").integer(), 0);
    EXPECT_GT(result.at("download.bandwidth").integer(), 0);
    EXPECT_EQ(result.at("server.id").integer(), 1);
    // The name in the result is the configured sponsor. Made of digits only, it would show a
    // writer that turns numeric text into a number.
    EXPECT_TRUE(result.at("server.name").isString());
    EXPECT_EQ(result.at("server.name").text, "1234");
    EXPECT_TRUE(result.at("result.id").isString());
    // No result service is reachable here.
    EXPECT_FALSE(result.at("result.persisted").boolean);
  }

  // SetUp checks that this is ready before any test starts a server, since the server must live
  // inside the private network namespace.
  EndToEnd run_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(OutputFormatsEndToEnd, JsonIsExactlyOneResultDocument) {
  serve();
  const ProgramRun result = run_.run({"-s", "1", "-f", "json"});
  ASSERT_EQ(result.status, 0) << describe(result);
  // The first newline must also be the last character, so the document takes one line and ends
  // with a newline. On empty output both sides are npos, which leaves that case to onlyDocument
  // below.
  EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << describe(result);
  expectMeasuredResult(onlyDocument(result));
  expectLogDocuments(result);
}

TEST_F(OutputFormatsEndToEnd, JsonLinesAreOneDocumentPerEventWithTheResultLast) {
  serve();
  const ProgramRun result = run_.run({"-s", "1", "-f", "jsonl", "--selection-details"});
  ASSERT_EQ(result.status, 0) << describe(result);
  const std::vector<JsonValue> documents = documentLines(result);
  ASSERT_GE(documents.size(), 3u) << describe(result);
  std::vector<std::string> types;
  for (const JsonValue& document : documents) {
    ASSERT_TRUE(document.has("type")) << describe(result);
    EXPECT_TRUE(document.has("timestamp"));
    types.push_back(document.at("type").text);
  }
  EXPECT_EQ(types.back(), "result") << describe(result);
  expectMeasuredResult(documents.back());
  // The server was named with "-s", not chosen by measuring.
  EXPECT_EQ(documents.back().at("serverSelection.selectionMethod").text, "manual");
  // These events must each occur at least once; their order and number are left open, and only the
  // result has a fixed place, the end.
  for (const char* type : {"serverSelection", "download", "upload"}) {
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type << describe(result);
  }
  expectLogDocuments(result);
}

TEST_F(OutputFormatsEndToEnd, JsonPrettyWritesTheSameDocumentIndented) {
  serve();
  const ProgramRun compact = run_.run({"-s", "1", "-f", "json"});
  ASSERT_EQ(compact.status, 0) << describe(compact);
  const ProgramRun pretty = run_.run({"-s", "1", "-f", "json-pretty"});
  ASSERT_EQ(pretty.status, 0) << describe(pretty);
  EXPECT_GT(linesOf(pretty.out).size(), 20u) << describe(pretty);
  const JsonValue prettyDocument = onlyDocument(pretty);
  expectMeasuredResult(prettyDocument);
  // These are two separate measurements, so the values cannot be compared, only names and kinds.
  EXPECT_EQ(shape(prettyDocument), shape(onlyDocument(compact)));
}

TEST_F(OutputFormatsEndToEnd, FailedRunPrintsTheErrorDocumentAndEndsWithTwo) {
  serve({"--error", "DOWNLOAD"});
  for (const char* format : {"json", "jsonl"}) {
    const ProgramRun result = run_.run({"-s", "1", "-f", format});
    EXPECT_EQ(result.status, 2) << describe(result);
    const std::vector<JsonValue> documents = documentLines(result);
    ASSERT_FALSE(documents.empty()) << describe(result);
    const JsonValue& last = documents.back();
    // The error document has this one member and no type, unlike the event documents that may come
    // before it in jsonl.
    EXPECT_EQ(last.keys(), std::vector<std::string>{"error"}) << describe(result);
    EXPECT_TRUE(last.at("error").isString());
    if (std::string(format) == "json") {
      EXPECT_EQ(documents.size(), 1u) << describe(result);
    }
    expectLogDocuments(result);
  }
}

// A run that ends before the test (here: a server id that is not configured)
// prints nothing on standard output; its fatal error is the last log document
// on standard error, after the configuration download's plain lines.
TEST_F(OutputFormatsEndToEnd, FailureBeforeTheTestIsOnlyALogDocument) {
  serve();
  for (const char* format : {"json", "jsonl"}) {
    SCOPED_TRACE(format);
    // serve() configures only ids 1 and 2, so 9 is not found.
    const ProgramRun result = run_.run({"-s", "9", "-f", format});
    EXPECT_EQ(result.status, 2) << describe(result);
    EXPECT_EQ(result.out, "") << describe(result);
    const std::vector<std::string> lines = linesOf(result.err);
    // At least one plain line and the final log document.
    ASSERT_GE(lines.size(), 2u) << describe(result);
    EXPECT_EQ(lines.front().rfind("[", 0), 0u) << describe(result);
    const std::optional<JsonValue> last = parseStrictJson(lines.back());
    ASSERT_TRUE(last) << describe(result);
    EXPECT_EQ(last->at("level").text, "error");
    EXPECT_EQ(last->at("message").text,
              "Configuration - Cannot find serverid in configuration (NoSpecifiedServerId)");
    expectLogDocuments(result);
  }
}

TEST_F(OutputFormatsEndToEnd, ServerListDocuments) {
  serve();
  const ProgramRun list = run_.run({"-L", "-f", "json"});
  ASSERT_EQ(list.status, 0) << describe(list);
  const JsonValue document = onlyDocument(list);
  EXPECT_EQ(document.at("type").text, "serverList");
  const auto& servers = document.at("servers").elements;
  ASSERT_EQ(servers.size(), 2u) << describe(list);
  EXPECT_EQ(servers[0].at("id").integer(), 1);
  EXPECT_EQ(servers[0].at("name").text, "1234");
  EXPECT_EQ(servers[1].at("name").text, "Net, \"Quoted\"");
  EXPECT_EQ(servers[1].at("port").integer(), server_->port());

  // In jsonl each server is a document of its own, instead of an element of one "servers" array.
  const ProgramRun lines = run_.run({"-L", "-f", "jsonl"});
  ASSERT_EQ(lines.status, 0) << describe(lines);
  const std::vector<JsonValue> perServer = documentLines(lines);
  ASSERT_EQ(perServer.size(), 2u) << describe(lines);
  EXPECT_EQ(perServer[1].at("id").integer(), 2);
  EXPECT_EQ(perServer[1].at("type").text, "serverList");
  // Listing the servers must not send them any command.
  EXPECT_TRUE(server_->commands().empty());
}

TEST_F(OutputFormatsEndToEnd, CsvAndTsvResultLines) {
  serve();
  // Server 2 has the sponsor with the comma and the quotes. The header accounts for the first of
  // the two lines expected.
  const ProgramRun csv = run_.run({"-s", "2", "-f", "csv", "--output-header"});
  ASSERT_EQ(csv.status, 0) << describe(csv);
  const std::vector<std::string> csvLines = linesOf(csv.out);
  ASSERT_EQ(csvLines.size(), 2u) << describe(csv);
  EXPECT_EQ(csvLines[0].rfind("\"server name\",\"server id\",", 0), 0u) << describe(csv);
  // The quotes in the sponsor are doubled; the comma stays inside the field.
  EXPECT_EQ(csvLines[1].rfind("\"Net, \"\"Quoted\"\" - Second\",\"2\",\"", 0), 0u) << describe(csv);

  const ProgramRun tsv = run_.run({"-s", "1", "-f", "tsv"});
  ASSERT_EQ(tsv.status, 0) << describe(tsv);
  const std::vector<std::string> tsvLines = linesOf(tsv.out);
  ASSERT_EQ(tsvLines.size(), 1u) << describe(tsv);
  // Ten tabs separate eleven fields.
  EXPECT_EQ(std::count(tsvLines[0].begin(), tsvLines[0].end(), '\t'), 10) << describe(tsv);
  // Unlike CSV, the TSV fields are not quoted.
  EXPECT_EQ(tsvLines[0].rfind("1234 - Loopback\t1\t", 0), 0u) << describe(tsv);
}

TEST_F(OutputFormatsEndToEnd, LegacyLines) {
  serve();
  const ProgramRun result = run_.run({"-s", "1", "-f", "legacy", "-p", "yes"});
  ASSERT_EQ(result.status, 0) << describe(result);
  const std::vector<std::string> lines = linesOf(result.out);
  ASSERT_FALSE(lines.empty()) << describe(result);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "serverid: 1"), lines.end()) << describe(result);
  // Case matters here: "download: " and "Download:" are different lines, and both must be present.
  for (const char* prefix :
       {"latency: ", "jitter: ", "download: ", "upload: ", "Download:", "Upload:"}) {
    bool found = false;
    for (const std::string& line : lines) found = found || line.rfind(prefix, 0) == 0;
    EXPECT_TRUE(found) << prefix << describe(result);
  }
}

}  // namespace
}  // namespace Quarn::Testing
