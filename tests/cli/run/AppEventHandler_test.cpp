// The application's handling of a loaded configuration: the HTTP client's
// settings, the server-list option and what goes into the engine
// configuration and the test result.
#include "cli/run/AppEventHandler.h"

#include <gtest/gtest.h>

#include "cli/config/AppConfiguration.h"
#include "cli/report/TestResult.h"
#include "engine/suite/EngineContext.h"
#include "platform/http/ClientConfig.h"
#include "support/cli/ParsedOptions.h"
#include "support/cli/RecordingEventListener.h"
#include "support/platform/FakeClock.h"

namespace Quarn::Tachymark {
namespace {

struct ExitCalled {
  int status;
};

const char* const kDocument = R"({
  "suite": {
    "global": {"engine": {"testDurationSeconds": 12, "threadCount": 6}},
    "testStage": {"upload": {"isClientPrimaryMeasureMethod": false}}
  },
  "servers": [
    {"id": 1, "host": "127.0.0.1:8080", "name": "One"},
    {"id": 2, "host": "localhost:8081", "name": "Two"}
  ]
})";

class AppEventHandlerTest : public ::testing::Test {
 protected:
  AppEventHandlerTest() { EXPECT_TRUE(context_.parseEngineConfig(kDocument)); }

  AppEventHandler::Environment environment() {
    return AppEventHandler::Environment{clock_, [](int status) { throw ExitCalled{status}; }};
  }

  std::shared_ptr<Testing::FakeClock> clock_ =
      std::make_shared<Testing::FakeClock>(1700000000123456ull);
  EngineContext context_{nullptr, nullptr, nullptr};
  AppConfiguration appConfig_;
  Result::TestResult result_;
  std::shared_ptr<Testing::RecordingEventListener> outputter_ =
      std::make_shared<Testing::RecordingEventListener>();
};

TEST_F(AppEventHandlerTest, ConfigurationFactsGoIntoTheEngineAndTheResult) {
  Testing::ParsedOptions options({"-I", "eth7", "--progress-update-interval=250"});
  AppEventHandler handler(options.get(), environment());
  appConfig_.ispName = "Loopback ISP";
  appConfig_.customerName = "customer-key";

  handler.onConfigurationLoaded(context_, appConfig_, outputter_, result_);

  const Config::Suite& suite = context_.getSuite();
  EXPECT_EQ(suite.getSourceBinding(), SourceBinding(SourceBinding::kInterface, "eth7"));
  EXPECT_EQ(suite.getProgressUpdateRate(), 4);
  EXPECT_EQ(outputter_->events(), std::vector<std::string>{"duration 12"});
  EXPECT_EQ(result_.config.downloadStartConns, 6);
  EXPECT_EQ(result_.config.uploadStartConns, 6);
  EXPECT_EQ(result_.config.isp, "Loopback ISP");
  EXPECT_EQ(result_.config.configurationKey, "customer-key");
  EXPECT_EQ(result_.config.retrievedAt, 1700000000);
  EXPECT_EQ(result_.uploadMeasureMethod, suite.getMeasureMethod(StageType::Upload));
}

TEST_F(AppEventHandlerTest, WithoutTheRateOptionTheConfiguredRateStays) {
  Testing::ParsedOptions options({});
  AppEventHandler handler(options.get(), environment());
  const uint8_t configured = context_.getSuite().getProgressUpdateRate();
  handler.onConfigurationLoaded(context_, appConfig_, outputter_, result_);
  EXPECT_EQ(context_.getSuite().getProgressUpdateRate(), configured);
  EXPECT_EQ(context_.getSuite().getSourceBinding(), SourceBinding());
}

TEST_F(AppEventHandlerTest, ServerListOptionShowsTheServersAndEndsWithZero) {
  Testing::ParsedOptions options({"-L"});
  AppEventHandler handler(options.get(), environment());
  try {
    handler.onConfigurationLoaded(context_, appConfig_, outputter_, result_);
    FAIL() << "the handler returned";
  } catch (const ExitCalled& exit) {
    EXPECT_EQ(exit.status, 0);
  }
  EXPECT_EQ(outputter_->events(), std::vector<std::string>{"serverList 2"});
  ASSERT_EQ(outputter_->shownServers().size(), 2u);
  EXPECT_EQ(outputter_->shownServers()[1].name, "Two");
  EXPECT_EQ(result_.config.retrievedAt, 0);  // nothing else happened
}

TEST_F(AppEventHandlerTest, RequestsCarryTheBindingAndTheCertificatePath) {
  struct Case {
    std::vector<std::string> arguments;
    std::string binding;
    std::string caPath;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{"-I", "wlan0"}, "if!wlan0", ""},
      {{"-i", "192.0.2.7", "--ca-certificate=/etc/ca.pem"}, "host!192.0.2.7", "/etc/ca.pem"},
  };
  for (const Case& c : cases) {
    Testing::ParsedOptions options(c.arguments);
    AppEventHandler handler(options.get(), environment());
    Http::ClientConfig clientConfig(Http::ClientIdentity{"tachymark", "cli", "linux", "x", "1"});
    handler.configureRequests(clientConfig);
    EXPECT_EQ(clientConfig.getInterfaceBinding(), c.binding);
    EXPECT_EQ(clientConfig.getCaCertificatePath(), c.caPath);
  }
}

}  // namespace
}  // namespace Quarn::Tachymark
