/*
 * Checks the text that log calls produce and where it goes: the name tables first, then whole
 * lines written by the default logger into a string stream, then the holder through which engine
 * code finds its logger. The fake clock fixes the time stamp, so lines can be compared character
 * for character. The holder is shared by the whole process, so its test puts back the logger it
 * found.
 */
#include "platform/Logger.h"

#include <gtest/gtest.h>

#include <sstream>

#include <boost/regex.hpp>

#include "platform/posix/Threads.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/FakeClock.h"

namespace Quarn {
namespace {

TEST(LoggerNames, LevelEventAndAttributeTables) {
  DefaultLogger logger(std::make_shared<Testing::FakeClock>(),
                       std::make_shared<Posix::ThreadFactory>());
  // Levels are single bits, so a combination such as 3 (1 and 2 together) has no name, nor does
  // the next bit, 16.
  const std::pair<int, const char*> levels[] = {{1, "debug"},    {2, "info"},    {4, "warning"},
                                                {8, "error"},    {0, "unknown"}, {3, "unknown"},
                                                {16, "unknown"}, {-1, "unknown"}};
  for (const auto& [level, name] : levels) EXPECT_EQ(logger.levelName(level), name) << level;

  EXPECT_EQ(eventName(EngineEvent::TestStart), "testStart");
  EXPECT_EQ(eventName(EngineEvent::ServerHTTPFallback), "serverHTTPFallback");
  EXPECT_EQ(eventName(static_cast<EngineEvent>(8)), "unknownEvent");
  EXPECT_EQ(eventAttributeName(EventAttribute::ServerId), "serverId");
  EXPECT_EQ(eventAttributeName(EventAttribute::VersionBuild), "versionBuild");
  EXPECT_EQ(eventAttributeName(static_cast<EventAttribute>(10)), "unknownAttribute");
  EXPECT_EQ(eventAttributeName(static_cast<EventAttribute>(-1)), "unknownAttribute");
}

class DefaultLoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Testing::FakeClock> clock_ =
      std::make_shared<Testing::FakeClock>(Testing::utcMicros(2021, 3, 4, 5, 6, 7, 89));
  DefaultLogger logger_{clock_, std::make_shared<Posix::ThreadFactory>()};
  std::ostringstream out_;

  void SetUp() override { logger_.setOutputStream(&out_); }
};

TEST_F(DefaultLoggerTest, LineLayoutWithAndWithoutFile) {
  // The line number comes before the format's own arguments: 42 ends up after the colon, while 7
  // and "seven" fill the message. Empty file and function names still keep their separators, and a
  // path is cut to its last part.
  logger_.log(LogWarning, "value %d of %s", "", "", 42, 7, "seven");
  logger_.log(LogError, "plain", "src/engine/Suite.cpp", "run", 9);
  EXPECT_EQ(out_.str(),
            "2021-03-04 05:06:07.089: value 7 of seven (warning |  | :42)\n"
            "2021-03-04 05:06:07.089: plain (error | run | Suite.cpp:9)\n");
}

TEST_F(DefaultLoggerTest, MessageLongerThanTwiceItsFormatIsWholeAndEventsWriteNothing) {
  // The format is two characters and its result 5000, so a buffer sized from the format alone
  // cannot hold it. Finding the text directly before " (info" shows that nothing was cut off.
  std::string longText(5000, 'x');
  logger_.log(LogInfo, "%s", "", "", 1, longText.c_str());
  EXPECT_NE(out_.str().find(longText + " (info"), std::string::npos);
  std::string before = out_.str();
  logger_.event("testStart", {{"serverId", "1"}});
  // The deleter does nothing because the fixture owns logger_; the default one would delete a
  // member object.
  logEvent(std::shared_ptr<ILogger>(&logger_, [](ILogger*) {}), "serverSelectionStart");
  EXPECT_EQ(out_.str(), before);
}

TEST(EngineLoggerHolder, EmptyUntilInstalledThenEveryCopyIsTheNewOne) {
  std::shared_ptr<ILogger> saved = getEngineLogger();
  setEngineLogger(nullptr);
  EXPECT_FALSE(getEngineLogger());
  writeLog(LogError, __LINE__, "dropped %d", 1);  // no logger: nothing happens

  auto first = std::make_shared<Testing::CaptureLogger>();
  auto second = std::make_shared<Testing::CaptureLogger>();
  setEngineLogger(first);
  writeLog(LogError, __LINE__, "to first %s", "a");
  setEngineLogger(second);
  writeLog(LogWarning, __LINE__, "to second %s", "b");
  EXPECT_EQ(getEngineLogger(), second);
  // The first logger still has one line: a write goes to the logger installed at that moment, not
  // to earlier ones.
  ASSERT_EQ(first->lines().size(), 1u);
  EXPECT_EQ(first->lines()[0].message, "to first a");
  ASSERT_EQ(second->lines().size(), 1u);
  EXPECT_EQ(second->lines()[0].level, LogWarning);
  setEngineLogger(saved);
}

}  // namespace
}  // namespace Quarn
