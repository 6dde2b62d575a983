// The program entry: wires the process together; the run itself lives in the runner.
#include <cstdio>
#include <exception>
#include <memory>

#include "cli/fallback/LegacySamples.h"
#include "cli/log/CLILogger.h"
#include "cli/options/Options.h"
#include "cli/run/CLIAppEventHandler.h"
#include "cli/run/ResultOutput.h"
#include "cli/run/Runner.h"
#include "cli/settings/SettingsStorage.h"
#include "cli/system/Version.h"
#include "platform/Logger.h"
#include "platform/Process.h"
#include "platform/posix/SystemServices.h"
#include "tachymark/BuildSettings.h"

namespace {

// The process-wide options, made before main with the fixed program name.
Quarn::Tachymark::Options gOptions(Quarn::Tachymark::getProgramName());

// The settings store, read before main. No logger exists yet, so a settings
// file that cannot be read starts the store empty and main reports it.
[[maybe_unused]] const bool gSettingsLoaded =
    (Quarn::CLI::setSettingsStorage(Quarn::CLI::createSettingsStorage()), true);

int onOption(Quarn::CLI::OptionParserState& state, const Quarn::CLI::OptionRecord& record,
             const char* value) {
  return gOptions.handleOption(&state, record, value);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(&Quarn::silentTerminate);
  // Before anything opens a file, so that none lands on a closed descriptor 1.
  Quarn::prepareStandardOutput();

  // The process's only clock, thread factory, socket factory and accelerator
  // device; everything below gets them from here.
  const Quarn::SystemServices services = Quarn::Posix::makeSystemServices();
  Quarn::CLI::installCliLogger(services.clock, services.threads);
  Quarn::setEngineLogger(Quarn::CLI::getCliLogger());
  Quarn::setOutputLock(Quarn::CLI::getCliLogger()->getLock());
  // A damaged settings file leaves the store empty; the run goes on without it.
  const std::shared_ptr<Quarn::CLI::SettingsStorage> settings = Quarn::CLI::getSettingsStorage();
  if (settings && !settings->loadFailure().empty()) {
    Quarn::writeLog(Quarn::LogError, __LINE__, "Failed to load settings: %s",
                    settings->loadFailure().c_str());
  }

  // Help, version and every option error end the process from inside.
  gOptions.defineOptionsForProgram();
  gOptions.parse(argc, argv, &onOption);

  setlinebuf(stdout);
  setlinebuf(stderr);

  if (!Quarn::Tachymark::allocateLegacySampleTable()) {
    std::shared_ptr<Quarn::CLI::CLILogger> logger = Quarn::CLI::getCliLogger();
    if (logger) logger->log(Quarn::LogError, "Memory allocation failed.", "", "", __LINE__);
    return Quarn::kExitAllocationFailed;
  }

  // Reads the binding options: both given end the process with status 3 here.
  auto eventHandler = std::make_shared<Quarn::CLI::CLIAppEventHandler>(
      &gOptions, Quarn::Tachymark::AppEventHandler::systemEnvironment(services.clock));
  {
    // The set-up may end the process (configuration, format, server list, consent).
    Quarn::Tachymark::Runner runner(Quarn::BuildSettings::kConfigUrl, &gOptions, eventHandler,
                                    "human-readable",
                                    Quarn::Tachymark::Runner::systemEnvironment(services));
    runner.run();
  }
  // The last stage's threads may still be winding down: end without running
  // static destructors under them, with the streams flushed, and a result that
  // could not be written is a failure.
  Quarn::Tachymark::exitAfterOutput(Quarn::kExitSuccess);
}
