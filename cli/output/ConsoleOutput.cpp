#include "cli/output/ConsoleOutput.h"

#include <iostream>

#include "cli/CLILogger.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"

namespace Quarn::Tachymark {

ConsoleOutput consoleOutput() {
  ConsoleOutput output;
  output.out = &std::cout;
  output.clock = std::make_shared<Posix::SystemClock>();
  std::shared_ptr<CLI::CLILogger> logger = CLI::getCliLogger();
  if (logger) {
    output.lock = logger->getLock();
    output.logStream = [logger](int level) -> std::ostream& {
      return logger->streamForLevel(level);
    };
  } else {
    output.lock = Posix::ThreadFactory().createLock();
    output.logStream = [](int level) -> std::ostream& {
      return level == 1 ? std::cout : std::cerr;
    };
  }
  return output;
}

}  // namespace Quarn::Tachymark
