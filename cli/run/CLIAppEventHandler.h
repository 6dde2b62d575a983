// The command-line program's event handler: the application's handling of a
// loaded configuration, then the privacy-consent step.
#pragma once

#include <memory>

#include "cli/run/AppEventHandler.h"
#include "cli/run/PrivacyConsent.h"

namespace Quarn::CLI {

class CLIAppEventHandler : public Tachymark::AppEventHandler {
 public:
  // `consent` empty: the process's streams, terminal and settings store, with
  // the environment's clock.
  CLIAppEventHandler(const Tachymark::Options* options, Environment environment,
                     std::shared_ptr<const ConsentEnvironment> consent = nullptr);

  // AppEventHandler
  // The base handling; then, for a configuration with a privacy message and an
  // acceptance time-out above 0 days, checkGdprAcceptance.
  void onConfigurationLoaded(EngineContext& engineContext,
                             const Tachymark::AppConfiguration& appConfig,
                             const std::shared_ptr<Tachymark::IEventListener>& outputter,
                             Result::TestResult& testResult) override;

 private:
  std::shared_ptr<const ConsentEnvironment> consent_;
};

}  // namespace Quarn::CLI
