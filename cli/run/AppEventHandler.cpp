/*
 * Carries the options and the loaded configuration into the HTTP client, the engine's suite, the
 * outputter and the test result. The source binding is read once in the constructor and reused by
 * both methods, so HTTP requests and the engine get the same one. onConfigurationLoaded either
 * ends at the server list or goes on to fill the suite and the result.
 */
#include "cli/run/AppEventHandler.h"

#include "cli/config/AppConfiguration.h"
#include "cli/options/Options.h"
#include "cli/report/IEventListener.h"
#include "cli/report/TestResult.h"
#include "cli/run/ResultOutput.h"
#include "engine/suite/EngineContext.h"
#include "platform/http/ClientConfig.h"

namespace Quarn::Tachymark {

AppEventHandler::Environment AppEventHandler::systemEnvironment(
    std::shared_ptr<ISystemClock> clock) {
  return Environment{std::move(clock), [](int status) { exitAfterOutput(status); }};
}

// Null options give a default binding. The binding is read before environment_ is set, so the exit
// on conflicting options does not go through environment_.exit.
AppEventHandler::AppEventHandler(const Options* options, Environment environment)
    : options_(options),
      sourceBinding_(options ? options->getSourceBinding() : SourceBinding()),
      environment_(std::move(environment)) {}

void AppEventHandler::configureRequests(Http::ClientConfig& clientConfig) {
  clientConfig.setSourceBinding(sourceBinding_);
  if (options_) clientConfig.setCaCertificatePath(options_->getCaCertificatePath());
}

void AppEventHandler::onConfigurationLoaded(EngineContext& engineContext,
                                            const AppConfiguration& appConfig,
                                            const std::shared_ptr<IEventListener>& outputter,
                                            Result::TestResult& testResult) {
  if (options_ && options_->getListServers()) {
    if (outputter) outputter->showServerList(engineContext.getServers());
    environment_.exit(kExitSuccess);
    // Reached only when a replaced exit returns; the suite and the result then stay untouched.
    return;
  }

  Config::Suite& suite = engineContext.getSuite();
  const Config::Engine engine = suite.getEngine();
  suite.setSourceBinding(sourceBinding_);
  if (outputter) outputter->setTransferDuration(engine.testDurationSeconds);

  Result::ConfigLoadData& config = testResult.config;
  config.downloadStartConns = engine.threadCount;
  config.uploadStartConns = engine.threadCount;
  config.isp = appConfig.ispName;
  config.configurationKey = appConfig.customerName;
  // The clock counts µs, so the division gives whole seconds; without a clock the time is 0.
  config.retrievedAt =
      environment_.clock ? static_cast<int64_t>(environment_.clock->now() / 1000000) : 0;
  testResult.uploadMeasureMethod = suite.getMeasureMethod(StageType::Upload);

  // The option gives at most 60 reports per second; 0 (not given) keeps the configured rate.
  if (options_)
    suite.setProgressUpdateRate(static_cast<uint8_t>(options_->getProgressUpdateRate()));
}

}  // namespace Quarn::Tachymark
