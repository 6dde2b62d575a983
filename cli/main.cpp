// The program entry: wires the process together; the run itself lives in the runner.
#include <cstdio>
#include <exception>
#include <memory>

#include "cli/CLILogger.h"
#include "cli/Options.h"
#include "cli/Version.h"
#include "platform/Logger.h"
#include "platform/Process.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"

namespace {

// The process-wide options, made before main with the fixed program name.
Quarn::Tachymark::Options gOptions(Quarn::Tachymark::getProgramName());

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
  return 0;
}
