#include "cli/output/ConsoleOutput.h"

#include <iostream>

#include "cli/log/CLILogger.h"

namespace Quarn::Tachymark {

ConsoleOutput consoleOutput(const SystemServices& services) {
  ConsoleOutput output;
  output.out = &std::cout;
  output.clock = services.clock;
  std::shared_ptr<CLI::CLILogger> logger = CLI::getCliLogger();
  if (logger) {
    output.lock = logger->getLock();
    // The captured pointer keeps the logger alive as long as this function, or a copy of it,
    // exists.
    output.logStream = [logger](int level) -> std::ostream& {
      return logger->streamForLevel(level);
    };
  } else {
    output.lock = services.threads->createLock();
    output.logStream = [](int level) -> std::ostream& {
      return level == 1 ? std::cout : std::cerr;
    };
  }
  return output;
}

}  // namespace Quarn::Tachymark
