/*
 * Closes standard output before choosing the exit status, since buffered text may turn out to be
 * unwritable only at the close.
 */
#include "cli/run/ResultOutput.h"

#include <string>

#include "platform/Logger.h"
#include "platform/Process.h"

namespace Quarn::Tachymark {

void exitAfterOutput(int status) {
  const std::string failure = closeStandardOutput();
  if (failure.empty()) exitProcess(status);
  writeLog(LogError, __LINE__, "Writing to standard output failed: %s", failure.c_str());
  exitProcess(kExitOutputFailed);
}

}  // namespace Quarn::Tachymark
