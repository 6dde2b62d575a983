// Whole runs of the real program against the test server, inside a private
// network namespace: the human-readable result, the server list, the server
// choice by id and by host, a stage error, the binding options and the privacy
// consent at a terminal and without one.
#include <gtest/gtest.h>

#include "support/cli/EndToEnd.h"
#include "support/platform/HttpTestServer.h"
#include "support/platform/Prerequisites.h"
#include "support/platform/TestServer.h"

namespace Quarn::Testing {
namespace {

// Runs the program against a loopback server and judges it from outside, by exit status, printed
// text and the commands the server logged. Most tests call serve(), which starts the server and
// writes a configuration with its port, and then start the program through run_. An empty command
// log is the evidence that nothing was tested. Statuses tell the endings apart: 0 for a finished
// run, 1 for consent not given, 2 for an unknown server or a failed stage, 3 for clashing options.
const char* const kConsentApp =
    R"({"gdpr": {"message": "We keep your results for a year.", "acceptTimeout": 30}})";
// Used both to drive runOnTerminal and to search its output, so it has to match the program's
// prompt exactly, trailing space included.
const char* const kPrompt = "Type YES to accept: ";
const char* const kAcknowledged = "Your acceptance has been recorded.";

class RunnerEndToEnd : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test starts with
  // an EndToEnd that is not ready.
  void SetUp() override {
    TACHYMARK_REQUIRE(kUserNamespace);
    ASSERT_TRUE(run_.ready()) << run_.error();
  }

  // Starts a test server with `arguments` and writes a configuration that
  // lists it under id 1 (and `host`), with the given "app" object.
  void serve(const std::vector<std::string>& arguments = {}, const std::string& app = "",
             const std::string& host = "127.0.0.1") {
    server_ = std::make_unique<TestServer>(arguments);
    ASSERT_TRUE(server_->running()) << server_->error();
    ConfiguredServer entry;
    entry.host = host;
    // The port is read from the running server, so the server has to be started before the
    // configuration can be written.
    entry.port = server_->port();
    // A copy with the same host and port: both ids lead to the one test server. It gives the list
    // a second row, and makes a choice by host ambiguous, with id 1 expected.
    ConfiguredServer second = entry;
    second.id = 2;
    second.name = "Second";
    ASSERT_TRUE(run_.writeConfiguration(configurationDocument({entry, second}, app)));
  }

  // Streamed into the assertions so that a failure shows the status and both output streams of the
  // run.
  static std::string describe(const ProgramRun& result) {
    return "status " + std::to_string(result.status) + (result.timedOut ? " (timed out)" : "") +
           "\n--- stdout\n" + result.out + "\n--- stderr\n" + result.err;
  }

  // GoogleTest builds a new fixture for each test, while the runs inside one test share this
  // object. The consent tests need that sharing: what one run stores, the next must find.
  EndToEnd run_;
  // Stays null until serve() is called. The HTTP fallback test never calls it, so server_ must not
  // be used there.
  std::unique_ptr<TestServer> server_;
};

TEST_F(RunnerEndToEnd, ServerByIdRunsLatencyDownloadAndUpload) {
  serve();
  const ProgramRun result = run_.run({"-s", "1"});
  ASSERT_EQ(result.status, 0) << describe(result);
  EXPECT_NE(result.out.find("\n   Tachymark by Quarn\n\n"), std::string::npos) << describe(result);
  EXPECT_NE(result.out.find("Server: Test Net - Loopback (id = 1)"), std::string::npos)
      << describe(result);
  // The labels are padded on the left to 11 characters, the length of "Packet Loss", so the spaces
  // are part of what is checked.
  for (const char* line : {"    Latency: ", "   Download: ", "     Upload: ", "Packet Loss: "}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << describe(result);
  }
  EXPECT_EQ(result.out.find("FAILED"), std::string::npos) << describe(result);

  bool downloaded = false;
  bool uploaded = false;
  for (const std::string& command : server_->commands()) {
    // rfind with position 0 can match only at the start of the string, which makes this a prefix
    // test: the command's arguments do not matter.
    downloaded = downloaded || command.rfind("DOWNLOAD", 0) == 0;
    uploaded = uploaded || command.rfind("UPLOAD", 0) == 0;
  }
  EXPECT_TRUE(downloaded);
  EXPECT_TRUE(uploaded);
}

TEST_F(RunnerEndToEnd, HostThatDiffersOnlyInCaseSelectsTheServer) {
  serve({}, "", "localhost");
  const ProgramRun result = run_.run({"-o", "LocalHost"});
  ASSERT_EQ(result.status, 0) << describe(result);
  // Both entries carry the host "localhost", so this also pins that the first match in the list is
  // taken.
  EXPECT_NE(result.out.find("Server: Test Net - Loopback (id = 1)"), std::string::npos)
      << describe(result);
  EXPECT_NE(result.out.find("   Download: "), std::string::npos) << describe(result);
}

TEST_F(RunnerEndToEnd, ServerWithAUrlRunsTheHttpFallbackTest) {
  TACHYMARK_REQUIRE(kPython3);
  TACHYMARK_REQUIRE(kOpenssl);
  // The fallback test downloads from port 80 of the URL's host.
  HttpTestServer http(
      {"--routes", TACHYMARK_SOURCE_DIR "/tests/support/fallback_routes.py", "--http-port", "80"});
  ConfiguredServer entry;
  entry.port = 80;
  entry.url = "http://127.0.0.1/speedtest/upload.php";
  ASSERT_TRUE(run_.writeConfiguration(configurationDocument({entry})));

  const ProgramRun result = run_.run({"-s", "1"});
  ASSERT_EQ(result.status, 0) << describe(result);
  // The leading newline ties each label to the start of a line; the fallback test prints them in
  // lower case and without padding.
  for (const char* line : {"\nlatency: ", "\ndownload: ", "\nupload: "}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << describe(result);
  }
  // The padded, capitalised label belongs to the line-protocol output, so its absence shows that
  // the URL switched the run to the other test.
  EXPECT_EQ(result.out.find("   Download: "), std::string::npos) << describe(result);
}

TEST_F(RunnerEndToEnd, ServerListIsPrintedAndNothingIsTested) {
  serve();
  const ProgramRun result = run_.run({"-L"});
  ASSERT_EQ(result.status, 0) << describe(result);
  EXPECT_NE(result.out.find("Closest servers:"), std::string::npos) << describe(result);
  // Ids are right-aligned in six columns: five spaces and "1". Both rows are expected although
  // they share one host and port.
  EXPECT_NE(result.out.find("     1  Test Net"), std::string::npos) << describe(result);
  EXPECT_NE(result.out.find("     2  Test Net"), std::string::npos) << describe(result);
  EXPECT_TRUE(server_->commands().empty());
}

TEST_F(RunnerEndToEnd, UnknownServerIdEndsWithTwo) {
  serve();
  const ProgramRun result = run_.run({"-s", "99"});
  EXPECT_EQ(result.status, 2) << describe(result);
  EXPECT_NE(result.err.find("Configuration - Cannot find serverid in configuration "
                            "(NoSpecifiedServerId)"),
            std::string::npos)
      << describe(result);
  EXPECT_TRUE(server_->commands().empty());
}

TEST_F(RunnerEndToEnd, DownloadErrorEndsTheRunWithTheFailedLine) {
  serve({"--error", "DOWNLOAD"});
  const ProgramRun result = run_.run({"-s", "1"});
  EXPECT_EQ(result.status, 2) << describe(result);
  EXPECT_NE(result.out.find(": FAILED"), std::string::npos) << describe(result);
  // The labels of the later stages must be missing altogether, not merely marked as failed: the
  // download error ends the run.
  EXPECT_EQ(result.out.find("     Upload: "), std::string::npos) << describe(result);
  EXPECT_EQ(result.out.find("Packet Loss: "), std::string::npos) << describe(result);
}

TEST_F(RunnerEndToEnd, BothBindingOptionsEndWithThree) {
  serve();
  // Id 1 exists, so the status cannot come from the server choice; the two binding options alone
  // are at fault.
  const ProgramRun result = run_.run({"-I", "lo", "-i", "127.0.0.1", "-s", "1"});
  EXPECT_EQ(result.status, 3) << describe(result);
  EXPECT_NE(result.err.find("mutually exclusive"), std::string::npos) << describe(result);
  EXPECT_TRUE(server_->commands().empty());
}

// The consent comes before the server choice, so an unknown id (status 2)
// shows that the run went past it without testing anything.
TEST_F(RunnerEndToEnd, ConsentWithoutATerminalEndsWithOne) {
  serve({}, kConsentApp);
  // A "yes" is offered as input, yet the run must still end with 1: without a terminal an answer
  // does not count as consent.
  const ProgramRun result = run_.run({"-s", "99"}, "yes\n");
  EXPECT_EQ(result.status, 1) << describe(result);
  EXPECT_NE(result.err.find("We keep your results for a year."), std::string::npos)
      << describe(result);
  EXPECT_NE(result.err.find("    tachymark --accept-gdpr\n"), std::string::npos)
      << describe(result);
  // A run that ended without consent must leave no settings file, or a later run could take it for
  // an acceptance.
  EXPECT_FALSE(boost::filesystem::exists(run_.settingsFilePath()));
}

TEST_F(RunnerEndToEnd, ConsentOptionAcceptsAndIsRemembered) {
  serve({}, kConsentApp);
  const ProgramRun accepted = run_.run({"--accept-gdpr", "-s", "99"});
  EXPECT_EQ(accepted.status, 2) << describe(accepted);
  EXPECT_NE(accepted.err.find(kAcknowledged), std::string::npos) << describe(accepted);
  // Checks for the key alone, since the time stored under it differs from run to run.
  EXPECT_NE(run_.directory().read(".config/quarn/tachymark-cli.json").find("\"GDPRTimeStamp\": "),
            std::string::npos);

  // The same run without the option: status 2 again, now without the message, shows that the
  // stored acceptance was read back.
  const ProgramRun again = run_.run({"-s", "99"});
  EXPECT_EQ(again.status, 2) << describe(again);
  EXPECT_EQ(again.err.find("We keep your results"), std::string::npos) << describe(again);
}

TEST_F(RunnerEndToEnd, ConsentAtATerminal) {
  serve({}, kConsentApp);
  // The refusal has to come before the acceptance, because once an acceptance is stored the prompt
  // no longer appears.
  const ProgramRun refused = run_.runOnTerminal({"-s", "99"}, kPrompt, {"no"});
  EXPECT_EQ(refused.status, 1) << describe(refused);
  EXPECT_NE(refused.err.find("The message above was not accepted."), std::string::npos)
      << describe(refused);

  // That the prompt appears again shows the refusal was not remembered. The empty answer is
  // neither yes nor no and repeats the question; "Y" is then enough, although the prompt names
  // YES.
  const ProgramRun accepted = run_.runOnTerminal({"-s", "99"}, kPrompt, {"", "Y"});
  EXPECT_EQ(accepted.status, 2) << describe(accepted);  // past the consent
  // The empty line asked again.
  EXPECT_NE(accepted.out.find(std::string(kPrompt) + "\r\nDo you accept"), std::string::npos)
      << describe(accepted);
  EXPECT_NE(accepted.err.find(kAcknowledged), std::string::npos) << describe(accepted);

  // No answers are supplied, as the stored acceptance must keep the prompt from appearing.
  const ProgramRun later = run_.runOnTerminal({"-s", "99"}, kPrompt, {});
  EXPECT_EQ(later.status, 2) << describe(later);
  EXPECT_EQ(later.out.find(kPrompt), std::string::npos) << describe(later);
  EXPECT_EQ(later.err.find("We keep your results"), std::string::npos) << describe(later);
}

}  // namespace
}  // namespace Quarn::Testing
