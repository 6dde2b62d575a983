// The program entry: wires the process together; the run itself lives in the runner.
#include <cstdio>
#include <exception>
#include <memory>

#include "cli/CLIAppEventHandler.h"
#include "cli/CLILogger.h"
#include "cli/Options.h"
#include "cli/SettingsStorage.h"
#include "cli/Version.h"
#include "platform/Logger.h"
#include "platform/Process.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"

namespace {

// The process-wide options, made before main with the fixed program name.
Quarn::Tachymark::Options gOptions(Quarn::Tachymark::getProgramName());

// The settings store, read before main. No logger exists yet, so a settings
// file that cannot be read goes unreported and the store starts empty.
[[maybe_unused]] const bool gSettingsLoaded =
    (Quarn::CLI::setSettingsStorage(Quarn::CLI::createSettingsStorage()), true);

int onOption(Quarn::CLI::OptionParserState& state, const Quarn::CLI::OptionRecord& record,
             const char* value) {
  return gOptions.handleOption(&state, record, value);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(&Quarn::silentTerminate);

  auto threads = std::make_shared<Quarn::Posix::ThreadFactory>();
  auto clock = std::make_shared<Quarn::Posix::SystemClock>();
  Quarn::CLI::installCliLogger(clock, threads);
  Quarn::setEngineLogger(Quarn::CLI::getCliLogger());
  Quarn::setOutputLock(Quarn::CLI::getCliLogger()->getLock());

  // Help, version and every option error end the process from inside.
  gOptions.defineOptionsForProgram();
  gOptions.parse(argc, argv, &onOption);

  setlinebuf(stdout);
  setlinebuf(stderr);

  // Reads the binding options: both given end the process with status 3 here.
  auto eventHandler = std::make_shared<Quarn::CLI::CLIAppEventHandler>(&gOptions);
  return 0;
}
