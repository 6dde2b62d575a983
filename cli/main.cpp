// The program entry: wires the process together; the run itself lives in the runner.
#include <cstdio>
#include <exception>
#include <memory>

#include "cli/CLILogger.h"
#include "platform/Logger.h"
#include "platform/Process.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::set_terminate(&Quarn::silentTerminate);

  auto threads = std::make_shared<Quarn::Posix::ThreadFactory>();
  auto clock = std::make_shared<Quarn::Posix::SystemClock>();
  Quarn::CLI::installCliLogger(clock, threads);
  Quarn::setEngineLogger(Quarn::CLI::getCliLogger());
  Quarn::setOutputLock(Quarn::CLI::getCliLogger()->getLock());

  setlinebuf(stdout);
  setlinebuf(stderr);
  return 0;
}
