/*
 * Runs the base handling first, so the server-list option can end the process before the consent
 * question, then starts the consent step.
 */
#include "cli/run/CLIAppEventHandler.h"

#include "cli/config/AppConfiguration.h"

namespace Quarn::CLI {

CLIAppEventHandler::CLIAppEventHandler(const Tachymark::Options* options, Environment environment,
                                       std::shared_ptr<const ConsentEnvironment> consent)
    : AppEventHandler(options, std::move(environment)), consent_(std::move(consent)) {}

void CLIAppEventHandler::onConfigurationLoaded(
    EngineContext& engineContext, const Tachymark::AppConfiguration& appConfig,
    const std::shared_ptr<Tachymark::IEventListener>& outputter, Result::TestResult& testResult) {
  AppEventHandler::onConfigurationLoaded(engineContext, appConfig, outputter, testResult);
  // isGdprAcceptanceNeeded answers true for 0 days, so without this guard a message with no
  // time-out would prompt on every run.
  if (appConfig.gdprMessage.empty() || appConfig.gdprAcceptTimeout <= 0) return;
  checkGdprAcceptance(*this, appConfig.gdprMessage, appConfig.gdprAcceptTimeout,
                      consent_ ? *consent_ : systemConsentEnvironment(environment().clock));
}

}  // namespace Quarn::CLI
