// The privacy-consent step: when an acceptance is due, the framed message, the
// question and its answers, the option that accepts, the run without a
// terminal, and the time stamp it leaves in the settings store.
#include "cli/run/PrivacyConsent.h"

#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/config/AppConfiguration.h"
#include "cli/report/TestResult.h"
#include "cli/run/CLIAppEventHandler.h"
#include "cli/settings/SettingsStorage.h"
#include "engine/suite/EngineContext.h"
#include "support/cli/ParsedOptions.h"
#include "support/cli/RecordingEventListener.h"
#include "support/platform/FakeClock.h"
#include "support/platform/TempDirectory.h"

namespace Quarn::CLI {
namespace {

constexpr int64_t kNow = 1700000000;  // seconds
constexpr int64_t kDay = 86400;
const std::string kRule(78, '=');
const std::string kQuestion = "Do you accept the message above? Type YES to accept: ";
const std::string kAcknowledged = "Your acceptance has been recorded. The test continues.\n\n";
const std::string kRefused = "The message above was not accepted. The program ends.\n";

struct ExitCalled {
  int status;
};

class PrivacyConsentTest : public ::testing::Test {
 protected:
  PrivacyConsentTest() {
    environment_.store = store_;
    environment_.clock = clock_;
    environment_.in = &in_;
    environment_.out = &out_;
    environment_.err = &err_;
    environment_.stdoutIsTerminal = [this] { return terminal_; };
    environment_.exit = [](int status) { throw ExitCalled{status}; };
  }

  // Runs the step with the given options; the exit status, or -1 when it returned.
  int check(const std::vector<std::string>& arguments, const std::string& input, int days = 30) {
    in_.str(input);
    in_.clear();
    Testing::ParsedOptions options(arguments);
    Tachymark::AppEventHandler handler(
        options.get(), Tachymark::AppEventHandler::systemEnvironment(environment_.clock));
    try {
      checkGdprAcceptance(handler, "Read the privacy policy.", days, environment_);
    } catch (const ExitCalled& exit) {
      return exit.status;
    }
    return -1;
  }

  static std::string frame() { return kRule + "\n\nRead the privacy policy.\n\n" + kRule + "\n\n"; }
  int64_t stamp() { return store_->getInt64(kGdprTimeStampKey, -1); }

  std::shared_ptr<SettingsStorage> store_ = std::make_shared<SettingsStorage>();
  std::shared_ptr<Testing::FakeClock> clock_ =
      std::make_shared<Testing::FakeClock>(static_cast<uint64_t>(kNow) * 1000000);
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
  bool terminal_ = true;
  ConsentEnvironment environment_;
};

TEST_F(PrivacyConsentTest, AcceptanceIsNeededByDaysAndRecordedTime) {
  struct Case {
    const char* what;
    bool stored;
    int64_t stamp;
    int days;
    bool needed;
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {"never accepted", false, 0, 30, true},
      {"zero days always asks", true, kNow, 0, true},
      {"accepted a day ago", true, kNow - kDay, 30, false},
      {"exactly at the limit", true, kNow - 30 * kDay, 30, false},
      {"a second past the limit", true, kNow - 30 * kDay - 1, 30, true},
      {"stamp near the end of time does not wrap", true, max - 10, 30, false},
      {"the largest day count does not wrap", true, max / 2, std::numeric_limits<int>::max(),
       false},
      {"stamp near the start of time", true, min + 10, 30, true},
  };
  for (const Case& c : cases) {
    SettingsStorage store;
    if (c.stored) store.putInt64(kGdprTimeStampKey, c.stamp);
    EXPECT_EQ(isGdprAcceptanceNeeded(store, c.days, *clock_), c.needed) << c.what;
  }
}

TEST_F(PrivacyConsentTest, AnswersAtTheTerminal) {
  struct Case {
    const char* input;
    bool accepted;
    int questions;
  };
  const Case cases[] = {
      {"Y\n", true, 1},       {"y\n", true, 1},     {"YES\n", true, 1},   {"yEs\n", true, 1},
      {"\n\nyes\n", true, 3}, {"yes \n", false, 1}, {"yess\n", false, 1}, {"no\n", false, 1},
      {"n\n", false, 1},      {"", false, 1},       {"\n", false, 2},     {"ye\n", false, 1},
  };
  for (const Case& c : cases) {
    store_->clear();
    err_.str("");
    out_.str("");
    const int status = check({}, c.input);
    std::string questions;
    for (int i = 0; i < c.questions; ++i) questions += kQuestion;
    if (c.accepted) {
      EXPECT_EQ(status, -1) << c.input;
      EXPECT_EQ(out_.str(), questions) << c.input;
      EXPECT_EQ(err_.str(), frame() + kAcknowledged) << c.input;
      EXPECT_EQ(stamp(), kNow) << c.input;
    } else {
      EXPECT_EQ(status, 1) << c.input;
      EXPECT_EQ(out_.str().substr(0, questions.size()), questions) << c.input;
      EXPECT_EQ(err_.str(), frame() + kRefused) << c.input;
      EXPECT_EQ(stamp(), -1) << c.input;
    }
  }
}

TEST_F(PrivacyConsentTest, OptionAcceptsWithoutAQuestionEvenWithoutATerminal) {
  for (bool terminal : {true, false}) {
    terminal_ = terminal;
    store_->clear();
    err_.str("");
    EXPECT_EQ(check({"--accept-gdpr"}, "no\n"), -1);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), frame() + kAcknowledged);
    EXPECT_EQ(stamp(), kNow);
  }
}

TEST_F(PrivacyConsentTest, WithoutATerminalTheHintEndsTheRun) {
  terminal_ = false;
  EXPECT_EQ(check({}, "yes\n"), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), frame() +
                            "Accepting the message above needs an interactive run, or the option "
                            "on the next line:\n\n    tachymark --accept-gdpr\n");
  EXPECT_EQ(stamp(), -1);
}

TEST_F(PrivacyConsentTest, AnAcceptanceHoldsForTheConfiguredDays) {
  ASSERT_EQ(check({}, "y\n"), -1);
  err_.str("");
  out_.str("");
  clock_->advance(29 * kDay * 1000000);
  EXPECT_EQ(check({}, ""), -1);
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(stamp(), kNow);  // unchanged

  clock_->advance(2 * kDay * 1000000);
  EXPECT_EQ(check({}, ""), 1);  // due again, and the input has ended
}

TEST_F(PrivacyConsentTest, MessageTextReachesTheTerminalWithoutControlCharacters) {
  Testing::ParsedOptions options({"--accept-gdpr"});
  Tachymark::AppEventHandler handler(
      options.get(), Tachymark::AppEventHandler::systemEnvironment(environment_.clock));
  ASSERT_TRUE(promptForAcceptance(handler, "line one\nline \x1b[2Jtwo", kAcceptGdprOptionText, true,
                                  environment_));
  EXPECT_NE(err_.str().find("line one\nline ?[2Jtwo"), std::string::npos) << err_.str();
}

TEST_F(PrivacyConsentTest, EventHandlerAsksOnlyForAMessageWithDays) {
  struct Case {
    const char* message;
    int days;
    bool asked;
  };
  const Case cases[] = {
      {"Read the privacy policy.", 30, true},
      {"", 30, false},
      {"Read the privacy policy.", 0, false},
      {"Read the privacy policy.", -5, false},
  };
  for (const Case& c : cases) {
    store_->clear();
    err_.str("");
    in_.str("yes\n");
    in_.clear();
    Testing::ParsedOptions options({});
    auto consent = std::make_shared<ConsentEnvironment>(environment_);
    CLIAppEventHandler handler(
        options.get(), Tachymark::AppEventHandler::systemEnvironment(environment_.clock), consent);
    Tachymark::AppConfiguration appConfig;
    appConfig.gdprMessage = c.message;
    appConfig.gdprAcceptTimeout = c.days;
    EngineContext context(nullptr, nullptr, nullptr);
    Result::TestResult result;
    handler.onConfigurationLoaded(context, appConfig,
                                  std::make_shared<Testing::RecordingEventListener>(), result);
    EXPECT_EQ(!err_.str().empty(), c.asked) << c.message << " " << c.days;
    EXPECT_EQ(stamp() == kNow, c.asked) << c.message << " " << c.days;
  }
}

TEST_F(PrivacyConsentTest, RecordedAcceptanceReachesTheSettingsFile) {
  Testing::TempDirectory home;
  environment_.store = createSettingsStorage(home.path());
  ASSERT_EQ(check({"--accept-gdpr"}, ""), -1);
  EXPECT_EQ(JSONSettingsStorage(home.path()).getInt64(kGdprTimeStampKey, 0), kNow);
}

}  // namespace
}  // namespace Quarn::CLI
