/*
 * Checks how the process ends on a fatal error and on a silent termination. Each ending runs in a
 * child process, so the parent sees only the exit status and what reached standard error.
 */
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <iostream>

#include "platform/Logger.h"
#include "support/platform/CaptureLogger.h"

namespace Quarn {
namespace {

TEST(ProcessDeathTest, FatalErrorExitsTwoWithAndWithoutALogger) {
  // This style runs the test binary afresh for the child instead of continuing from a plain fork,
  // which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setEngineLogger(nullptr);
        fatalError("NoServers", "Failed to find a working test server.", "Server Selection");
      },
      ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(
      {
        auto logger = std::make_shared<Testing::CaptureLogger>();
        setEngineLogger(logger);
        std::cerr << "before ";
        fatalError("NoServers", "Failed to find a working test server.", "Server Selection");
      },
      ::testing::ExitedWithCode(2), "before ");
}

// Writes to standard error because lines captured in the child's memory would be out of the
// parent's reach.
class StderrLogger : public ILogger {
 public:
  void logv(int level, const char* format, const std::string&, const std::string&, int,
            va_list args) override {
    std::string message;
    formatMessage(format, args, message);
    std::cerr << levelName(level) << ": " << message;  // no newline: the exit must flush it
  }
};

TEST(ProcessDeathTest, FatalErrorLogsContextMessageAndName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setEngineLogger(std::make_shared<StderrLogger>());
        fatalError("NoServers", "Failed to find a working test server.", "Server Selection");
      },
      ::testing::ExitedWithCode(2),
      "error: Server Selection - Failed to find a working test server\\. \\(NoServers\\)");
}

TEST(ProcessDeathTest, SilentTerminateAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(silentTerminate(), "");
}

}  // namespace
}  // namespace Quarn
