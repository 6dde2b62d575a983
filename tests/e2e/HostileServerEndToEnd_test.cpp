// Whole runs against test servers that misbehave on purpose: lines that never
// end, reports no reader can take, numbers no measurement has, stalls, resets
// and closes. Each run must end in its documented status with a message that
// says what happened, within the time-outs, and with bounded memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/cli/EndToEnd.h"
#include "support/platform/Deadline.h"
#include "support/platform/HttpTestServer.h"
#include "support/platform/Prerequisites.h"
#include "support/platform/TestServer.h"
#include "tachymark/BuildSettings.h"

namespace Quarn::Testing {
namespace {

// A calm run peaks near 18 MiB; one that kept what an endless line sends grew by
// gigabytes within its two-second stages. Sanitizers add their own shadow and
// quarantine memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kPeakMemoryBoundKiB = 512 * 1024;
#else
constexpr long kPeakMemoryBoundKiB = 64 * 1024;
#endif
// Three two-second stages, the socket time-outs of a stalled one, and room for
// a loaded machine.
constexpr int kRunBoundSeconds = 45;

const char* const kLoadedLatency =
    R"("loadedLatency": {"enableTcp": true, "enableUdp": true, "minDelayMicros": 20000,)"
    R"( "maxDelayMicros": 80000, "minBurstCount": 2, "maxBurstCount": 5})";

struct HostileCase {
  const char* name;
  std::vector<std::string> server;  // the test server's fault options
  int status;
  std::vector<std::string> shown;  // each in standard output or error
  // The result service's reply, by its route in tests/support/result_routes.py;
  // none: the result is not uploaded.
  const char* resultRoute = nullptr;
  // Set: the server's record carries a URL with this directory, and the HTTP
  // fallback runs against fallback_routes.py on port 80 instead.
  const char* fallbackDirectory = nullptr;
  // Text replacements in the configuration document (what, by what), in order.
  std::vector<std::pair<std::string, std::string>> documentEdits = {};
  // Above 0: the run has no -s, and the configuration lists this many entries of
  // the test server, sponsored ones first, which server selection measures.
  int sponsoredServers = 0;
  int otherServers = 0;
  // Above 0: the latency line shows at least this many milliseconds.
  double latencyAtLeastMs = 0;
  int stageSeconds = 0;  // the stages' seconds (0: two)
  // Set: the program and the test server talk through the link emulator with
  // these path options, the upload with connection scaling.
  std::vector<std::string> emulatedPath = {};
  std::vector<std::string> absent = {};  // in neither output
};

// The figure of the "    Latency: " line of the human-readable output; -1 without one.
double shownLatencyMs(const std::string& out) {
  const std::string label = "    Latency: ";
  const size_t at = out.find(label);
  if (at == std::string::npos) return -1;
  const char* text = out.c_str() + at + label.size();
  while (*text == ' ') ++text;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  return end == text ? -1 : value;
}

// The link emulator is built beside the test server.
std::string linkEmulatorPath() {
  std::string path = TACHYMARK_TEST_SERVER_PATH;
  return path.substr(0, path.rfind('/') + 1) + "tachymark-link-emulator";
}

// Why the link emulator cannot run here, or empty.
std::string emulatorMissing() {
  const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) return "/dev/net/tun cannot be opened";
  close(tun);
  return access(linkEmulatorPath().c_str(), X_OK) == 0 ? "" : "no link emulator in the build";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program with `arguments` as the emulator's client command, in `run`'s
// directory (its HOME), the test server with `serverOptions` on the far side.
ProgramRun runThroughEmulator(const EndToEnd& run, const std::vector<std::string>& path,
                              const std::vector<std::string>& serverOptions, uint16_t port,
                              const std::vector<std::string>& arguments, int timeoutSeconds) {
  std::string server = std::string(TACHYMARK_TEST_SERVER_PATH) +
                       " --listen \"$TACHYMARK_LINK_SERVER\" --port " + std::to_string(port) +
                       " --time-limit " + std::to_string(timeoutSeconds);
  for (const std::string& option : serverOptions) server += " '" + option + "'";
  std::vector<std::string> words = {linkEmulatorPath()};
  words.insert(words.end(), path.begin(), path.end());
  words.insert(words.end(),
               {"--server", server, "--wait-listen", std::to_string(port), "--time-limit",
                std::to_string(timeoutSeconds), "--", TACHYMARK_BINARY_PATH});
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string out = run.directory().file("emulated.out");
  const std::string err = run.directory().file("emulated.err");
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(run.directory().path().c_str()) != 0) _exit(126);
    setenv("HOME", run.directory().path().c_str(), 1);
    const int null = open("/dev/null", O_RDONLY);
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, STDIN_FILENO);
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ProgramRun result;
  rusage usage{};
  result.status = reapChild(child, Millis(1000 * (timeoutSeconds + 10)), &result.timedOut, &usage);
  result.peakMemoryKiB = usage.ru_maxrss;
  result.out = readFile(out);
  result.err = readFile(err);
  return result;
}

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileServerEndToEnd : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileServerEndToEnd, EndsWithItsStatusAMessageAndBoundedMemory) {
  const HostileCase& c = GetParam();
  TACHYMARK_REQUIRE(kUserNamespace);
  EndToEnd run;
  ASSERT_TRUE(run.ready()) << run.error();
  ConfiguredServer entry;
  const int listed = c.sponsoredServers + c.otherServers;
  std::vector<std::string> arguments = {"-s", "1", "-v"};
  if (listed > 0) arguments = {"-v"};
  std::unique_ptr<TestServer> server;
  std::unique_ptr<HttpTestServer> http;
  if (c.fallbackDirectory != nullptr) {
    TACHYMARK_REQUIRE(kPython3);
    TACHYMARK_REQUIRE(kOpenssl);
    // The fallback downloads from port 80 of the URL's host.
    http = std::make_unique<HttpTestServer>(std::vector<std::string>{
        "--routes", TACHYMARK_SOURCE_DIR "/tests/support/fallback_routes.py", "--http-port", "80"});
    entry.port = 80;
    entry.url = std::string("http://127.0.0.1") + c.fallbackDirectory + "upload.php";
  } else {
    server = std::make_unique<TestServer>(c.server);
    ASSERT_TRUE(server->running()) << server->error();
    entry.port = server->port();
  }
  if (!c.emulatedPath.empty()) {
    const std::string missing = emulatorMissing();
    if (!missing.empty()) {
      if (prerequisitesRequired()) FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    server.reset();
    entry.host = "10.200.0.2";
    entry.port = 5201;
  }
  std::string app;
  std::unique_ptr<HttpTestServer> service;
  if (c.resultRoute) {
    TACHYMARK_REQUIRE(kPython3);
    TACHYMARK_REQUIRE(kOpenssl);
    service = std::make_unique<HttpTestServer>(std::vector<std::string>{
        "--routes", std::string(TACHYMARK_SOURCE_DIR) + "/tests/support/result_routes.py"});
    app = "{\"saveTestResultUrl\": \"" + service->httpsUrl(c.resultRoute) + "\"}";
    arguments.insert(arguments.end(), {"--ca-certificate", service->caPath()});
  }
  std::vector<ConfiguredServer> entries = {entry};
  for (int i = 1; i < listed; ++i) {
    entries.push_back(entry);
    entries.back().id = i + 1;
  }
  std::string document = configurationDocument(
      entries, app, c.stageSeconds > 0 ? c.stageSeconds : 2,
      c.emulatedPath.empty() ? kLoadedLatency
                             : R"("dynamic": {"upload": {"isScalingEnabled": true}})");
  for (int id = 1; id <= c.sponsoredServers; ++id) {
    const std::string start = "{\"id\": " + std::to_string(id) + ", ";
    document.replace(document.find(start), start.size(), start + "\"sponsored\": true, ");
  }
  for (const auto& edit : c.documentEdits) {
    const size_t at = document.find(edit.first);
    ASSERT_NE(at, std::string::npos) << edit.first;
    document.replace(at, edit.first.size(), edit.second);
  }
  ASSERT_TRUE(run.writeConfiguration(document));

  const auto start = std::chrono::steady_clock::now();
  const ProgramRun result = c.emulatedPath.empty()
                                ? run.run(arguments, "", 2 * kRunBoundSeconds)
                                : runThroughEmulator(run, c.emulatedPath, c.server, entry.port,
                                                     arguments, 2 * kRunBoundSeconds);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  const std::string shown = result.out + result.err;
  const std::string described = "status " + std::to_string(result.status) + ", " +
                                std::to_string(seconds) + " s, " +
                                std::to_string(result.peakMemoryKiB) + " KiB\n--- stdout\n" +
                                result.out + "\n--- stderr\n" + result.err;
  EXPECT_EQ(result.status, c.status) << described;
  EXPECT_FALSE(result.timedOut) << described;
  EXPECT_LE(seconds, kRunBoundSeconds) << described;
  EXPECT_LE(result.peakMemoryKiB, kPeakMemoryBoundKiB) << described;
  for (const std::string& text : c.shown) {
    EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << described;
  }
  for (const std::string& text : c.absent) {
    EXPECT_EQ(shown.find(text), std::string::npos) << text << "\n" << described;
  }
  if (c.latencyAtLeastMs > 0) {
    EXPECT_GE(shownLatencyMs(result.out), c.latencyAtLeastMs) << described;
  }
  // No message ends where its cause should be.
  for (const char* empty : {"Cannot read: \n", "Cannot write: \n", "Cannot read from socket: \n",
                            "Cannot write to socket: \n"}) {
    EXPECT_EQ(shown.find(empty), std::string::npos) << empty << described;
  }
}

// Connection 1 only opens and closes, connection 2 is the latency stage's; the
// download's connections and the loaded-latency connection beside it come after.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileServerEndToEnd,
    ::testing::Values(
        HostileCase{"EndlessReportLine",
                    {"--endless", "UPLOAD_STATS"},
                    0,
                    {"Upload report: a line is longer than 8192 bytes", "     Upload: "}},
        HostileCase{"ReportNested100000Deep",
                    {"--report-fault", "deep"},
                    0,
                    {"Upload report: a line is longer than 8192 bytes", "     Upload: "}},
        HostileCase{"ReportWithImpossibleTotals",
                    {"--report-fault", "numbers"},
                    0,
                    {"     Upload: ", "Packet Loss: "}},
        HostileCase{"EndlessPingAnswerUnderLoad",
                    {"--endless", "PING", "--fault-connections", "2-"},
                    0,
                    {"Loaded latency: reply line longer than 8192 bytes.", "     Upload: "}},
        HostileCase{"EchoWithTheLowestSendTime",
                    {"--echo-time", "-9223372036854775808"},
                    0,
                    {"Packet Loss: "}},
        HostileCase{"EchoWithTheHighestSendTime",
                    {"--echo-time", "9223372036854775807"},
                    0,
                    {"Packet Loss: "}},
        HostileCase{"PacketCountsOutOfRange",
                    {"--reply", "PLOSS=PLOSS 99999999999999999999 -1 -9223372036854775808"},
                    0,
                    {"Invalid PLOSS response, invalid value.", "Packet Loss: Not available."}},
        HostileCase{"AddressThatIsNoAddress",
                    {"--reply", "GETIP=YOURIP 999.999.999.999"},
                    0,
                    {"Failed parse ip response", "     Upload: "}},
        HostileCase{"VersionPastThirtyTwoBits",
                    {"--reply", "HI=HELLO 2.11 (99999999999.1.1) x"},
                    2,
                    {"Latency: FAILED", "Protocol error: Did not receive HELLO"}},
        HostileCase{"UploadAnswerWithNegativeTotals",
                    {"--reply", "UPLOAD=OK -1 -9223372036854775808"},
                    0,
                    {"     Upload: "}},
        HostileCase{"StalledDownload",
                    {"--stall", "60000", "--fault-on", "DOWNLOAD"},
                    2,
                    {"Download: FAILED", "Cannot read: Timed out"}},
        // Closed while requests are still on their way, which the kernel may turn into a reset.
        HostileCase{"DownloadCutOff",
                    {"--close-after", "100000", "--fault-on", "DOWNLOAD"},
                    2,
                    {"Download: FAILED", "Cannot read: Connection "}},
        HostileCase{"GreetingReset", {"--reset", "1-"}, 2, {"Latency: FAILED"}},
        // Reports that could be true one by one, but not beside the upload the
        // client saw: its figure is the client's own, and the warning says why.
        HostileCase{"ReportSilentAfterItsFirst",
                    {"--report-fault", "silent"},
                    0,
                    {"The server's upload count is not used: the server's last report covers ",
                     "     Upload: "}},
        HostileCase{"ReportRepeatingItsFirst",
                    {"--report-fault", "repeat"},
                    0,
                    {"The server's upload count is not used: the server's last report covers ",
                     "     Upload: "}},
        HostileCase{"ReportOfHalfOfWhatArrived",
                    {"--report-fault", "half"},
                    0,
                    {"The server's upload count is not used: the server counted ",
                     "while its acknowledgements show at least", "     Upload: "}},
        HostileCase{"ReportOfAQuarterOfWhatArrived",
                    {"--report-fault", "quarter"},
                    0,
                    {"The server's upload count is not used: the server counted ",
                     "while its acknowledgements show at least", "     Upload: "}},
        // Its elapsed time must not end the upload by the server's clock either.
        HostileCase{"ReportOfOneByteInThreeSeconds",
                    {"--stats-line", R"({"t":"u","b":1,"e":3000,"i":1})"},
                    0,
                    {"The server's upload count is not used: the server reported 3000 ms of "
                     "upload ",
                     "     Upload: "}},
        HostileCase{"TinyReportWithAShortElapsedTime",
                    {"--stats-line", R"({"t":"u","b":1,"e":1,"i":1})"},
                    0,
                    {"The server's upload count is not used: the server's last report covers 1 "
                     "ms of the ",
                     "     Upload: "}},
        // One dotted key of 31,500 steps once overflowed the stack after the test.
        HostileCase{"ResultReplyWithADeepFormKey",
                    {},
                    0,
                    {"A form key of the HTTP response has more than 512 steps and is ignored",
                     " Result URL: https://share.tachymark.test/result/7"},
                    "/result/deep-form"},
        // The HTTP fallback: a size no request sent, downloads that never give a body.
        HostileCase{"FallbackUploadSizeAboveTheBody",
                    {},
                    0,
                    {"the server reported 2147483647 bytes for a body of 200882 bytes",
                     "\ndownload: ", "\nupload: "},
                    nullptr,
                    "/size-max/"},
        HostileCase{"FallbackDownloadChunked",
                    {},
                    2,
                    {"HTTPDownload - Couldn't read Content-Length (HTTP_DOWNLOAD_ERROR)"},
                    nullptr,
                    "/chunked/"},
        HostileCase{"FallbackDownloadHeaderStartingWithNul",
                    {},
                    2,
                    {"HTTPDownload - Error reading HTTP response (HTTP_DOWNLOAD_ERROR)"},
                    nullptr,
                    "/nul-header/"},
        HostileCase{"FallbackDownloadEndlessHeaders",
                    {},
                    2,
                    {"HTTPDownload - No data received during the test (HTTP_DOWNLOAD_ERROR)"},
                    nullptr,
                    "/endless-headers/"},
        HostileCase{"FallbackDownloadHeaderTrickled",
                    {},
                    2,
                    {"HTTPDownload - No data received during the test (HTTP_DOWNLOAD_ERROR)"},
                    nullptr,
                    "/trickle/"},
        // Error pages of a megabyte each, with their lengths: no download data.
        HostileCase{"FallbackDownloadNotFound",
                    {},
                    2,
                    {"HTTPDownload - Download document not found (HTTP_DOWNLOAD_ERROR)"},
                    nullptr,
                    "/status-404/"},
        HostileCase{"FallbackDownloadServerError",
                    {},
                    2,
                    {"HTTPDownload - Cannot retrieve download document (HTTP_DOWNLOAD_ERROR)"},
                    nullptr,
                    "/status-500/"},
        // The POSTs completed, so their whole bodies arrived, whatever size= says.
        HostileCase{"FallbackUploadSizeBelowTheBody",
                    {},
                    0,
                    {"the server reported 1 bytes for a body of 200882 bytes",
                     "\ndownload: ", "\nupload: "},
                    nullptr,
                    "/size-one/"},
        // Every latency.txt answered after 14 s, and far more pings than the phase can
        // take: one ping, and the phase ends after 15 s.
        HostileCase{"FallbackLatencySlowAndTooManyPings",
                    {},
                    0,
                    {"suite.testStage.latency.pingCount = 100000 is not usable (more than 255 "
                     "pings); using 255",
                     "the latency phase ended after 15 s with 1 of 255 pings", "\nlatency: 140",
                     "\ndownload: ", "\nupload: "},
                    nullptr,
                    "/slow-latency/",
                    {{"\"threadCount\": 2}",
                      "\"threadCount\": 2, \"suite\": {\"testStage\": {\"latency\": "
                      "{\"pingCount\": 100000}}}}"}}},
        // Sixty PONG lines wait when the first PING goes out; each true answer
        // takes at least 20 ms.
        HostileCase{"PongsBeforeTheFirstPing",
                    {"--early-pongs", "60", "--ping-delays", "20,20,20,20,20"},
                    0,
                    {"bytes that arrived before it was sent were discarded (no answer to it)",
                     "     Upload: "},
                    nullptr,
                    nullptr,
                    {},
                    0,
                    0,
                    20.0},
        // Every candidate's suite once filled a 1-MiB upload payload that selection
        // never sends.
        HostileCase{"SelectionOf255Servers",
                    {},
                    0,
                    {"     Server: Test Net - Loopback", "     Upload: "},
                    nullptr,
                    nullptr,
                    {{"\"testStage\": {\n",
                      "\"testStage\": {\n      \"serverSelection\": {\"serverCount\": 255},\n"}},
                    0,
                    255},
        HostileCase{"SelectionOf255SponsoredAnd255OtherServers",
                    {},
                    0,
                    {"     Server: Test Net - Loopback", "     Upload: "},
                    nullptr,
                    nullptr,
                    {{"\"testStage\": {\n",
                      "\"testStage\": {\n      \"serverSelection\": {\"serverCount\": 255},\n"}},
                    255,
                    255},
        // Half or a quarter of what arrived is refused whatever the number of
        // connections, where an allowance per connection once grew past
        // anything the stage carried: 200 Mbit/s in all, paced by the server.
        HostileCase{"ReportOfHalfAtOneConnection",
                    {"--report-fault", "half", "--pacing-rate", "200M"},
                    0,
                    {"while its acknowledgements show at least", "     Upload: "},
                    nullptr,
                    nullptr,
                    {{"\"upload\": {\"threadCount\": 2", "\"upload\": {\"threadCount\": 1"}},
                    0,
                    0,
                    0,
                    4},
        HostileCase{"ReportOfHalfAtEightConnections",
                    {"--report-fault", "half", "--pacing-rate", "25M"},
                    0,
                    {"while its acknowledgements show at least", "     Upload: "},
                    nullptr,
                    nullptr,
                    {{"\"upload\": {\"threadCount\": 2", "\"upload\": {\"threadCount\": 8"}},
                    0,
                    0,
                    0,
                    4},
        HostileCase{"ReportOfHalfAtSixtyFourConnections",
                    {"--report-fault", "half", "--pacing-rate", "3125k"},
                    0,
                    {"while its acknowledgements show at least", "     Upload: "},
                    nullptr,
                    nullptr,
                    {{"\"upload\": {\"threadCount\": 2", "\"upload\": {\"threadCount\": 64"}},
                    0,
                    0,
                    0,
                    4},
        HostileCase{"ReportOfAQuarterAtOneConnection",
                    {"--report-fault", "quarter", "--pacing-rate", "200M"},
                    0,
                    {"while its acknowledgements show at least", "     Upload: "},
                    nullptr,
                    nullptr,
                    {{"\"upload\": {\"threadCount\": 2", "\"upload\": {\"threadCount\": 1"}},
                    0,
                    0,
                    0,
                    4},
        HostileCase{"ReportOfAQuarterAtEightConnections",
                    {"--report-fault", "quarter", "--pacing-rate", "25M"},
                    0,
                    {"while its acknowledgements show at least", "     Upload: "},
                    nullptr,
                    nullptr,
                    {{"\"upload\": {\"threadCount\": 2", "\"upload\": {\"threadCount\": 8"}},
                    0,
                    0,
                    0,
                    4},
        HostileCase{"ReportOfAQuarterAtSixtyFourConnections",
                    {"--report-fault", "quarter", "--pacing-rate", "3125k"},
                    0,
                    {"while its acknowledgements show at least", "     Upload: "},
                    nullptr,
                    nullptr,
                    {{"\"upload\": {\"threadCount\": 2", "\"upload\": {\"threadCount\": 64"}},
                    0,
                    0,
                    0,
                    4},
        // A true report on a slow long path with scaling (100 Mbit/s, 100-ms
        // round trips): its queues and its delay are no reason to refuse it.
        HostileCase{"TrueReportOnASlowLongPath",
                    {},
                    0,
                    {"     Upload: "},
                    nullptr,
                    nullptr,
                    {},
                    0,
                    0,
                    0,
                    4,
                    {"--rate", "100M", "--delay", "50"},
                    {"The server's upload count is not used"}}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Quarn::Testing
