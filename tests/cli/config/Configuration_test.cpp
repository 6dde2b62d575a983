// Getting the configuration document with a fake request factory: query
// decoration, the start-up pause, the service's answers, the operator message
// and the one-time fallback to the local "settings.json".
#include "cli/config/Configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "cli/log/CLILogger.h"
#include "cli/system/SystemInfo.h"
#include "engine/suite/EngineContext.h"
#include "platform/ExitStatus.h"
#include "platform/Url.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/FakeClock.h"
#include "support/platform/FakeHttp.h"

namespace Quarn::Tachymark {
namespace {

using Testing::FakeRequestFactory;
using Testing::FakeResponse;

// The "invalid" top-level domain is reserved and does not resolve, so a request that got past the
// fake factory would reach no host.
const char* const kConfigUrl = "https://config.test.invalid/api/cli/config";

// A document the engine accepts, with one server and the application keys.
std::string document(const std::string& extra = "", const std::string& isp = "Example ISP") {
  // The extra text is pasted in as it stands between "app" and "suite", so it must be empty or end
  // with a comma. The ISP name is not escaped either and must not contain quotes or backslashes.
  return R"({"app": {"ispName": ")" + isp +
         R"(", "customerName": "acme", "resultFormat": "json", "gdpr": {"acceptTimeout": 30}}, )" +
         extra +
         R"("suite": {}, "servers": [{"id": 7, "host": "127.0.0.1:8080", "name": "Town", )"
         R"("sponsor": "Sponsor", "country": "Land"}]})";
}

std::shared_ptr<FakeResponse> ok200(const std::string& body) {
  return std::make_shared<FakeResponse>(200, body, "application/json");
}

// The console logger on standard error with every level shown, as the program
// runs before an outputter exists; for the tests that end the process.
void useConsoleLogger() {
  // The logger has to be installed before getCliLogger() is used to configure it. It also takes
  // the engine's messages, in place of the fixture's capturing logger, which is why the tests call
  // this only inside EXPECT_EXIT, where the change stays in the child process.
  CLI::installCliLogger(std::make_shared<Posix::SystemClock>(),
                        std::make_shared<Posix::ThreadFactory>());
  CLI::getCliLogger()->setVerbosity(2);
  setEngineLogger(CLI::getCliLogger());
}

// Runs each test in a fresh directory, so that "settings.json" is the test's own.
class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child starts the test program anew and runs the test from its beginning,
    // SetUp included, instead of going on from a bare fork. That matters because the code under
    // test is given a thread factory.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char pattern[] = "/tmp/tachymark-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    // getcwd allocates the buffer when it is given null, so the pointer is freed once the string
    // has its copy.
    char* previous = getcwd(nullptr, 0);
    previous_ = previous;
    std::free(previous);
    ASSERT_EQ(chdir(directory_.c_str()), 0);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so the process is not left in a working directory
    // that no longer exists.
    ASSERT_EQ(chdir(previous_.c_str()), 0);
    // Recursive, because the tests create files, a directory and a FIFO here. The quoted name
    // comes from mkdtemp, so it contains no quote of its own.
    std::string command = "rm -rf '" + directory_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Replaces an earlier file of that name. The default mode is one that the permission check
  // accepts.
  void writeSettingsFile(const std::string& text, mode_t mode = 0644) {
    // The temporary stream is destroyed at the end of the statement, so the text is written and
    // the file closed before its mode is set.
    std::ofstream(kFallbackConfigFile) << text;
    // chmod is not subject to the umask. With a umask of 022, creating the file as 0664 would give
    // 0644 and the group-write case would not be tested.
    ASSERT_EQ(chmod(kFallbackConfigFile, mode), 0);
  }

  // Hands out the fixture's current clock_, so a test that replaces the clock must do so before
  // calling this. An interactive run is the default because it does not pause at start-up.
  ConfigFetcher::Environment environment(bool interactive = true) {
    ConfigFetcher::Environment env;
    env.clock = clock_;
    env.isInteractive = [interactive] { return interactive; };
    env.threads = std::make_shared<Posix::ThreadFactory>();
    return env;
  }

  // Runs the whole path from download to engine. The url is changed to "settings.json" when the
  // fallback is tried, so the tests read it afterwards to see which source was used.
  bool load(std::string& url) {
    ConfigFetcher fetcher(factory_, environment());
    return loadConfiguration(fetcher, url, appConfig_, engine_);
  }

  std::string directory_;
  std::string previous_;
  std::shared_ptr<FakeRequestFactory> factory_ = std::make_shared<FakeRequestFactory>();
  // Second 30 lies outside the start-up pause, which applies only to seconds 0 and 1.
  std::shared_ptr<Testing::FakeClock> clock_ =
      std::make_shared<Testing::FakeClock>(Testing::utcMicros(2024, 5, 6, 12, 16, 30));
  // Both are filled by load(). A test that loads more than once makes a separate engine for the
  // later loads, so that servers from an earlier one cannot satisfy its checks.
  AppConfiguration appConfig_;
  EngineContext engine_{nullptr, nullptr, nullptr};
  Testing::ScopedCaptureLogger logger_;
};

TEST(AppConfigurationTest, DefaultsAndValues) {
  // An empty tree has none of the keys, so each field shows its default; the identifier is
  // generated even then.
  const AppConfiguration defaults = readAppConfiguration(boost::property_tree::ptree());
  EXPECT_EQ(defaults.traceLevel, 2);
  EXPECT_EQ(defaults.customerName, "");
  EXPECT_EQ(defaults.ispName, "");
  EXPECT_EQ(defaults.saveTestResultUrl, defaultSaveTestResultUrl());
  EXPECT_EQ(defaults.resultFormat, "form");
  EXPECT_EQ(defaults.gdprAcceptTimeout, 0);
  EXPECT_EQ(defaults.gdprMessage, "");
  EXPECT_EQ(defaults.testGuid.size(), 36u);

  boost::property_tree::ptree tree;
  tree.put("app.traceLevel", "zero");  // does not convert: the default stays
  tree.put("app.ispName", "Example ISP");
  tree.put("app.saveTestResultUrl", "https://results.test.invalid/save");
  tree.put("app.gdpr.acceptTimeout", 30);
  tree.put("app.gdpr.message", "Consent?");
  const AppConfiguration read = readAppConfiguration(tree);
  EXPECT_EQ(read.traceLevel, 2);
  EXPECT_EQ(read.ispName, "Example ISP");
  EXPECT_EQ(read.saveTestResultUrl, "https://results.test.invalid/save");
  EXPECT_EQ(read.gdprAcceptTimeout, 30);
  EXPECT_EQ(read.gdprMessage, "Consent?");
  // Each reading makes a new result identifier.
  EXPECT_NE(read.testGuid, readAppConfiguration(tree).testGuid);
}

// Byte order gives deviceId, hid, serverhost or serverid, sid, uname. The optional server key
// therefore falls in the middle, and the tail with sid and uname is the same in the three cases.
TEST(DecorateConfigUrlTest, QueryKeysInByteOrder) {
  const MachineIdentity machine{"Linux 6.1.0 #1 SMP x86_64", "host", "d3v1c3"};
  const auto hid = CLI::hardwareId("host");
  const std::string expectedHid = encodeUrlComponent(encodeUrlComponent(hid.first));
  // The platform text is encoded once: a space becomes %20 and "#" becomes %23.
  const std::string tail = "&sid=" + hid.second + "&uname=Linux%206.1.0%20%231%20SMP%20x86_64";

  // With neither an id nor a host set, no server key is added.
  Config::Server none;
  EXPECT_EQ(decorateConfigUrl(kConfigUrl, none, machine),
            std::string(kConfigUrl) + "?deviceId=d3v1c3&hid=" + expectedHid + tail);

  Config::Server byId;
  byId.id = 42;
  byId.host = "ignored.test.invalid";  // an id wins over a host
  EXPECT_EQ(
      decorateConfigUrl(kConfigUrl, byId, machine),
      std::string(kConfigUrl) + "?deviceId=d3v1c3&hid=" + expectedHid + "&serverid=42" + tail);

  Config::Server byHost;
  byHost.host = "speed.test.invalid";
  EXPECT_EQ(decorateConfigUrl(kConfigUrl, byHost, machine),
            std::string(kConfigUrl) + "?deviceId=d3v1c3&hid=" + expectedHid +
                "&serverhost=speed.test.invalid" + tail);
}

// File names pass through unchanged, and a URL that already has a query is extended with "&"
// instead of a second "?".
TEST(DecorateConfigUrlTest, FileNamesAndExistingQueries) {
  const MachineIdentity machine{"Linux", "h", "d"};
  EXPECT_EQ(decorateConfigUrl("settings.json", Config::Server(), machine), "settings.json");
  EXPECT_EQ(decorateConfigUrl("/etc/tachymark/config.json", Config::Server(), machine),
            "/etc/tachymark/config.json");
  const std::string decorated =
      decorateConfigUrl("https://config.test.invalid/c?key=1", Config::Server(), machine);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // hid value after it is left open.
  EXPECT_EQ(decorated.rfind("https://config.test.invalid/c?key=1&deviceId=d&hid=", 0), 0u)
      << decorated;
}

TEST(DecorateConfigUrlTest, HardwareIdIsEncodedTwice) {
  // The first hardware identifier text is a byte string; after two encodings
  // only the unreserved characters are left in the URL.
  const MachineIdentity machine{"Linux", "a-long-host-name.example", "d"};
  const std::string url = decorateConfigUrl(kConfigUrl, Config::Server(), machine);
  // Cuts out the text between the two keys; 5 is the length of "&hid=".
  const std::string hid =
      url.substr(url.find("&hid=") + 5, url.find("&sid=") - url.find("&hid=") - 5);
  EXPECT_EQ(hid, encodeUrlComponent(encodeUrlComponent(CLI::hardwareId(machine.hostName).first)));
  // The percent sign is allowed because encoding produces it. The second pass encodes the first
  // one's percent signs: a space becomes %20 and then %2520.
  EXPECT_EQ(hid.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*()%"),
            std::string::npos);
}

// In these cases only seconds 0 and 1 give a pause. Minutes 0, 15, 30 and 45 have the upper limit
// 5000000 and the other minutes 3000000, so 15:01 gets the longer range, 16:01 the shorter one and
// 16:02 none.
TEST(StartupDelayTest, RangeByMinuteAndSecond) {
  struct Case {
    int minute, second;
    uint64_t minimum, maximum;
  };
  const Case cases[] = {
      {0, 0, 1000000, 5000000},
      {15, 1, 1000000, 5000000},
      {30, 0, 1000000, 5000000},
      {45, 1, 1000000, 5000000},
      {16, 1, 1000000, 3000000},
      {59, 0, 1000000, 3000000},
      {16, 2, 0, 0},
      {15, 2, 0, 0},
      {0, 59, 0, 0},
  };
  for (const Case& c : cases) {
    const DelayRange range = startupDelayRange(c.minute, c.second);
    EXPECT_EQ(range.minimum, c.minimum) << c.minute << ":" << c.second;
    EXPECT_EQ(range.maximum, c.maximum) << c.minute << ":" << c.second;
  }
}

// Checks that the range is applied to a real fetch, and that a terminal switches the pause off at
// 15:01, where an unattended run has one.
TEST_F(ConfigurationTest, UnattendedRunsPauseAtTheFullMinute) {
  struct Case {
    int minute, second;
    bool interactive;
    uint64_t minimum, maximum;  // 0, 0: no pause
  };
  const Case cases[] = {
      {15, 1, false, 1000000, 5000000},
      {16, 1, false, 1000000, 3000000},
      {16, 2, false, 0, 0},
      {15, 1, true, 0, 0},  // a terminal: never
  };
  for (const Case& c : cases) {
    // A new clock for each case, so that the recorded sleeps belong to this case alone.
    clock_ = std::make_shared<Testing::FakeClock>(
        Testing::utcMicros(2024, 5, 6, 12, c.minute, c.second, 500));
    factory_->enqueue(ok200(document()));
    ConfigFetcher fetcher(factory_, environment(c.interactive));
    // The pause does not change the result: the document comes back as the service sent it.
    EXPECT_EQ(fetcher.fetchConfiguration(kConfigUrl), document());
    const std::vector<uint64_t> sleeps = clock_->sleeps();
    if (c.maximum == 0) {
      EXPECT_TRUE(sleeps.empty()) << c.minute << ":" << c.second;
    } else {
      // The length is chosen within a range, so only its bounds can be checked, along with the
      // fact that there is one pause.
      ASSERT_EQ(sleeps.size(), 1u) << c.minute << ":" << c.second;
      EXPECT_GE(sleeps[0], c.minimum);
      EXPECT_LE(sleeps[0], c.maximum);
    }
  }
}

// The limit on the response, 204800 bytes, is the same figure that the local file is held to in
// SettingsFilePastTheCapIsNotRead.
TEST_F(ConfigurationTest, RequestIsOneCappedGetWithTheTimeOut) {
  factory_->enqueue(ok200(document()));
  std::string url = kConfigUrl;
  EXPECT_TRUE(load(url));
  const auto started = factory_->started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].url, kConfigUrl);
  EXPECT_EQ(started[0].method, Http::kMethodGet);
  EXPECT_EQ(started[0].timeoutMillis, kConfigRequestTimeoutMillis);
  EXPECT_EQ(started[0].maxResponseSize, 204800);
}

TEST_F(ConfigurationTest, ValidDocumentIsUsed) {
  factory_->enqueue(ok200(document()));
  std::string url = kConfigUrl;
  // Kept to show that loading replaces the whole application configuration, including the
  // identifier it had before.
  const std::string previousGuid = appConfig_.testGuid;
  EXPECT_TRUE(load(url));
  // An unchanged url means that the download was used and no fallback took place.
  EXPECT_EQ(url, kConfigUrl);
  EXPECT_EQ(appConfig_.ispName, "Example ISP");
  EXPECT_EQ(appConfig_.customerName, "acme");
  EXPECT_EQ(appConfig_.resultFormat, "json");
  EXPECT_EQ(appConfig_.gdprAcceptTimeout, 30);
  EXPECT_EQ(appConfig_.testGuid.size(), 36u);
  EXPECT_NE(appConfig_.testGuid, previousGuid);
  ASSERT_EQ(engine_.getServers().size(), 1u);
  EXPECT_EQ(engine_.getServers()[0].id, 7);
  EXPECT_TRUE(logger_->contains("configuration content:\n{"));
  EXPECT_FALSE(logger_->contains("Retrieving configuration from file"));
}

TEST_F(ConfigurationTest, FailedTransferFallsBackToSettingsFile) {
  // A different ISP name tells the local document from the downloaded one.
  writeSettingsFile(document("", "Local ISP"));
  factory_->enqueue(FakeResponse::failure(7));
  std::string url = kConfigUrl;
  EXPECT_TRUE(load(url));
  EXPECT_EQ(url, "settings.json");
  EXPECT_EQ(appConfig_.ispName, "Local ISP");
  EXPECT_EQ(engine_.getServers().size(), 1u);
  EXPECT_EQ(factory_->started().size(), 1u);  // the file is not fetched over HTTP

  // One failed transfer logs three errors in a fixed order: the transfer's own error, the status,
  // which is 0 because no HTTP answer arrived, and the summary that leads to the fallback.
  const auto lines = logger_->lines();
  std::vector<std::string> errors;
  for (const auto& line : lines) {
    if (line.level == LogError) errors.push_back(line.message);
  }
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].rfind("Configuration - ", 0), 0u);
  EXPECT_NE(errors[0].find("(Network is unreachable)"), std::string::npos);
  EXPECT_EQ(errors[1], "Configuration - Cannot retrieve configuration document (0)");
  EXPECT_EQ(errors[2],
            "ConfigurationError - Could not retrieve or read configuration (Configuration)");
  EXPECT_TRUE(logger_->contains("Retrieving configuration from file: settings.json"));
}

TEST_F(ConfigurationTest, BodyThatIsNoJsonFallsBack) {
  writeSettingsFile(document("", "Local ISP"));
  // The second body begins with a complete object, so the parser must also reject what follows it.
  // The empty body must count as a failure and not as an empty configuration.
  const char* const bodies[] = {
      "<html>maintenance</html>",
      "{\"app\": {}} trailing text",
      "",
  };
  for (const char* body : bodies) {
    // A new engine for each body, so that servers from the previous round cannot hide a failure.
    EngineContext engine(nullptr, nullptr, nullptr);
    factory_->enqueue(ok200(body));
    std::string url = kConfigUrl;
    ConfigFetcher fetcher(factory_, environment());
    EXPECT_TRUE(loadConfiguration(fetcher, url, appConfig_, engine)) << body;
    EXPECT_EQ(url, "settings.json");
    EXPECT_EQ(appConfig_.ispName, "Local ISP");
  }
}

TEST_F(ConfigurationTest, DeeplyNestedBodyFallsBackWithoutCrashing) {
  writeSettingsFile(document("", "Local ISP"));
  // 200000 brackets stay below the cap of 204800, so it is the nesting and not the size that the
  // parser has to withstand.
  factory_->enqueue(ok200(std::string(200000, '[')));
  std::string url = kConfigUrl;
  EXPECT_TRUE(load(url));
  EXPECT_EQ(url, "settings.json");
}

// A 50 MB file took most of a minute and ten times its size in memory.
TEST_F(ConfigurationTest, SettingsFilePastTheCapIsNotRead) {
  const std::string valid = document("", "Local ISP");
  // JSON allows white space after the document, so padding brings the file to exactly the cap
  // without making it invalid.
  writeSettingsFile(valid + std::string(kMaxConfigDocumentBytes - valid.size(), ' '));
  factory_->enqueue(FakeResponse::failure(28));
  std::string url = kConfigUrl;
  EXPECT_TRUE(load(url));  // a document of exactly the cap is read

  // The content is still valid JSON, so only its size can be the reason for the refusal.
  writeSettingsFile(valid + std::string(8 * kMaxConfigDocumentBytes, ' '));
  factory_->enqueue(FakeResponse::failure(28));
  // The first load left "settings.json" here; without the reset the second one would start from
  // the file and not from a failed download.
  url = kConfigUrl;
  EngineContext engine(nullptr, nullptr, nullptr);
  ConfigFetcher fetcher(factory_, environment());
  EXPECT_FALSE(loadConfiguration(fetcher, url, appConfig_, engine));
  EXPECT_TRUE(logger_->contains("settings.json is larger than 204800 bytes and is not read"));
}

// The three bytes are the UTF-8 byte order mark, which is not part of JSON. The url stays as it
// was, so the document was parsed without the fallback.
TEST_F(ConfigurationTest, ByteOrderMarkIsSkipped) {
  factory_->enqueue(ok200("\xEF\xBB\xBF" + document()));
  std::string url = kConfigUrl;
  EXPECT_TRUE(load(url));
  EXPECT_EQ(url, kConfigUrl);
}

// The body decides, not the status: a 500 is logged as an error, yet a document that parses is
// still used.
TEST_F(ConfigurationTest, ServerErrorWithValidDocumentIsUsed) {
  factory_->enqueue(std::make_shared<FakeResponse>(500, document(), "application/json"));
  std::string url = kConfigUrl;
  EXPECT_TRUE(load(url));
  EXPECT_EQ(url, kConfigUrl);
  EXPECT_EQ(appConfig_.ispName, "Example ISP");
  EXPECT_TRUE(logger_->contains("Configuration - Cannot retrieve configuration document (500)"));
}

TEST_F(ConfigurationTest, OperatorMessages) {
  // A warning is logged and the run goes on.
  factory_->enqueue(ok200(
      document(R"("message": {"text": "Maintenance at 22:00 %s%n", "priority": "warning"}, )")));
  std::string url = kConfigUrl;
  EXPECT_TRUE(load(url));
  // The message can be anywhere among the captured lines, so the loop collects a match from all of
  // them. The "%s%n" must come out unchanged, which shows that the text is not used as a format
  // string.
  bool warned = false;
  for (const auto& line : logger_->lines()) {
    warned |= line.level == LogWarning && line.message == "Maintenance at 22:00 %s%n";
  }
  EXPECT_TRUE(warned);
}

TEST_F(ConfigurationTest, FatalOperatorMessageStopsTheLoad) {
  // This file would load, so the failure below proves that the fallback was not tried.
  writeSettingsFile(document());
  factory_->enqueue(
      ok200(document(R"("message": {"text": "Service closed \u001b[2J", "priority": "fatal"}, )")));
  std::string url = kConfigUrl;
  EXPECT_FALSE(load(url));
  // Neither the engine part nor the fallback file is read.
  EXPECT_EQ(url, kConfigUrl);
  EXPECT_TRUE(engine_.getServers().empty());
  bool logged = false;
  for (const auto& line : logger_->lines()) {
    // The escape character from the document does not reach the terminal.
    logged |= line.level == LogError && line.message == "Service closed ?[2J";
  }
  EXPECT_TRUE(logged);
  // A failed load ends the process with status 2. The empty pattern matches whatever is written to
  // standard error.
  EXPECT_EXIT(validateConfiguration(false, engine_), ::testing::ExitedWithCode(2), "");
}

TEST_F(ConfigurationTest, MissingFallbackFileEndsTheRun) {
  factory_->enqueue(FakeResponse::failure(28));
  std::string url = kConfigUrl;
  // The child of the death test below runs this load again, so there too the value comes from a
  // real failure.
  const bool ok = load(url);
  EXPECT_FALSE(ok);
  EXPECT_EQ(url, "settings.json");
  EXPECT_EQ(factory_->started().size(), 1u);  // one fallback, no second download
  EXPECT_TRUE(logger_->contains("(TimeoutException)"));
  EXPECT_EXIT(
      {
        useConsoleLogger();
        validateConfiguration(ok, engine_);
      },
      ::testing::ExitedWithCode(2),
      "Configuration - Could not retrieve or read configuration \\(ConfigurationError\\)");
}

// The engine has loaded nothing, so even a load reported as successful ends with status 2 when
// there are no servers.
TEST_F(ConfigurationTest, ConfigurationWithoutServersEndsTheRun) {
  EXPECT_EXIT(
      {
        useConsoleLogger();
        validateConfiguration(true, engine_);
      },
      ::testing::ExitedWithCode(2), "Configuration - No servers defined \\(NoServersException\\)");
}

TEST_F(ConfigurationTest, UntrustedSettingsFileCountsAsMissing) {
  // 0664 lets the group write the file. The content is valid, so the mode alone causes the
  // refusal.
  writeSettingsFile(document(), 0664);
  factory_->enqueue(FakeResponse::failure(7));
  std::string url = kConfigUrl;
  EXPECT_FALSE(load(url));
  EXPECT_TRUE(engine_.getServers().empty());
  EXPECT_TRUE(
      logger_->contains("Ignoring configuration file settings.json: group or others can "
                        "write it (chmod go-w settings.json)"));
  // The refusal must be logged as an error and not at a lower level.
  for (const auto& line : logger_->lines()) {
    if (line.message.find("Ignoring configuration file") == 0) {
      EXPECT_EQ(line.level, LogError);
    }
  }
}

TEST_F(ConfigurationTest, RateLimitLogsTheServiceTextsAndExits) {
  // 429 reaches a shell modulo 256.
  EXPECT_EQ(kExitRateLimited % 256, 173);
  struct Case {
    const char* body;
    const char* contentType;
    const char* expectedStandardError;
  };
  // A title and a message are logged as separate errors, and a message alone gives one. In the
  // first pattern ".*" covers the prefix of the second log line.
  const Case cases[] = {
      {R"({"title": "Too many tests", "message": "Try again in an hour"})", "application/json",
       "\\[error\\] Too many tests\n.*\\[error\\] Try again in an hour\n"},
      {R"({"message": "Later"})", "application/json", "\\] \\[error\\] Later\n"},
      // Not JSON: the raw body, with its control characters replaced.
      {"<html>\x1b[31mslow down</html>", "text/html",
       "\\[error\\] Limit reached:\n\n<html>\\?\\[31mslow down</html>"},
  };
  for (const Case& c : cases) {
    // The factory is made inside the statement: a death test's child runs the
    // test body again from the start.
    EXPECT_EXIT(
        {
          useConsoleLogger();
          auto factory = std::make_shared<FakeRequestFactory>();
          factory->enqueue(std::make_shared<FakeResponse>(429, c.body, c.contentType));
          ConfigFetcher(factory, environment()).fetchConfiguration(kConfigUrl);
        },
        ::testing::ExitedWithCode(173), c.expectedStandardError)
        << c.body;
  }
}

TEST_F(ConfigurationTest, RequestThatCannotBeBuiltIsFatal) {
  // One failing setter is enough: the fetch ends the process itself with status 2 and does not
  // return for a fallback.
  factory_->failNextSetters(1);
  EXPECT_EXIT(
      {
        useConsoleLogger();
        ConfigFetcher(factory_, environment()).fetchConfiguration(kConfigUrl);
      },
      ::testing::ExitedWithCode(2),
      "Configuration - HTTP request construction failed \\(RequestConstructionError\\)");
}

// A name without a URL scheme goes straight to the file, so there is neither a request nor a
// start-up pause, and the url keeps its value.
TEST_F(ConfigurationTest, LocalFileNameIsReadWithoutRequest) {
  std::ofstream("local.json") << document("", "File ISP");
  ASSERT_EQ(chmod("local.json", 0600), 0);
  std::string url = "local.json";
  EXPECT_TRUE(load(url));
  EXPECT_EQ(url, "local.json");
  EXPECT_EQ(appConfig_.ispName, "File ISP");
  EXPECT_EQ(factory_->createdCount(), 0u);
  EXPECT_TRUE(clock_->sleeps().empty());
}

// The file must be regular, belong to the user or to root, and not be writable by group or others.
// So 0444 owned by root passes, while 0646 fails on the write bit for others and a directory fails
// in spite of its harmless mode.
TEST(ConfigFileTrustTest, OwnerAndPermissions) {
  const uid_t me = 1000;
  struct Case {
    mode_t mode;
    uid_t owner;
    bool trusted;
  };
  const Case cases[] = {
      {S_IFREG | 0644, me, true},    {S_IFREG | 0600, me, true},  {S_IFREG | 0444, 0, true},
      {S_IFREG | 0644, 0, true},     {S_IFREG | 0664, me, false}, {S_IFREG | 0646, me, false},
      {S_IFREG | 0644, 1001, false}, {S_IFDIR | 0755, me, false}, {S_IFIFO | 0600, me, false},
      {S_IFCHR | 0644, 0, false},    {S_IFREG | 0666, 0, false},
  };
  for (const Case& c : cases) {
    // The status is filled in by hand, so ownership by root or by another user can be tested
    // without creating such files.
    FileStatus info;
    info.mode = c.mode;
    info.owner = c.owner;
    // std::oct stays in force for the owner as well, so a failure shows user 1000 as 1750.
    EXPECT_EQ(isTrustedConfigFile(info, me), c.trusted) << std::oct << c.mode << " " << c.owner;
  }
}

// An empty text means that the file is accepted; otherwise it gives the reason, followed by a
// remedy in brackets. For a foreign owner the remedy is a copy, because the new file belongs to
// the user who makes it.
TEST(ConfigFileTrustTest, ARefusalNamesTheReasonAndTheMend) {
  const uid_t me = 1000;
  struct Case {
    mode_t mode;
    uid_t owner;
    const char* refusal;
  };
  const Case cases[] = {
      {S_IFREG | 0664, me, "group or others can write it (chmod go-w settings.json)"},
      {S_IFREG | 0644, 1001,
       "it belongs to user 1001, not to you or root (make a copy of your own: cp settings.json "
       "settings.json.mine && mv settings.json.mine settings.json)"},
      {S_IFIFO | 0600, me, "it is not a regular file (put the document in a file)"},
      {S_IFREG | 0600, me, ""},
  };
  for (const Case& c : cases) {
    FileStatus info;
    info.mode = c.mode;
    info.owner = c.owner;
    EXPECT_EQ(configFileRefusal(info, me, "settings.json"), c.refusal);
  }
}

TEST_F(ConfigurationTest, ReadConfigFileOnlyReadsTrustedRegularFiles) {
  std::ofstream("plain.json") << "{}";
  ASSERT_EQ(chmod("plain.json", 0644), 0);
  EXPECT_EQ(readConfigFile("plain.json"), "{}");
  // 0622 adds write permission for group and others to the file that was read a moment ago, so the
  // empty result comes from the mode.
  ASSERT_EQ(chmod("plain.json", 0622), 0);
  EXPECT_EQ(readConfigFile("plain.json"), "");
  // A file that does not exist gives the same empty text as a refused one; the return value does
  // not tell them apart.
  EXPECT_EQ(readConfigFile("missing.json"), "");
  // Mode 0755 gives no write access to group or others, so it is the file type that rules the
  // directory out.
  ASSERT_EQ(mkdir("directory.json", 0755), 0);
  EXPECT_EQ(readConfigFile("directory.json"), "");
  // A FIFO with no writer neither blocks the open nor counts as a document.
  ASSERT_EQ(mkfifo("fifo.json", 0600), 0);
  EXPECT_EQ(readConfigFile("fifo.json"), "");
}

}  // namespace
}  // namespace Quarn::Tachymark
