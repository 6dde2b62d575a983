// Runs a program of the machine (found on PATH) as a child process, for tests
// and fixtures that need one: its outputs are collected and the run is bounded.
#pragma once

#include <string>
#include <vector>

#include "support/platform/Deadline.h"

namespace Quarn::Testing {

struct CommandResult {
  int status = -1;  // exit status, 128 + signal number, or -1 when it did not start
  bool timedOut = false;
  std::string output;  // standard output and error together, or why it did not start
};

// Runs `words` with standard input from /dev/null and this process's environment
// plus `environment` ("NAME=value" entries, which replace those of the same name).
// A run that outlasts `limit` is killed.
CommandResult runCommand(std::vector<std::string> words,
                         const std::vector<std::string>& environment = {},
                         Millis limit = Millis(kEventWaitMillis));

}  // namespace Quarn::Testing
