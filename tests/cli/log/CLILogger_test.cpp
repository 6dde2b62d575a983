#include "cli/log/CLILogger.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/regex.hpp>

#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"
#include "support/platform/CaptureLogger.h"

namespace Quarn::CLI {
namespace {

class CLILoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<CLILogger> logger_ = std::make_shared<CLILogger>(
      std::make_shared<Posix::SystemClock>(), std::make_shared<Posix::ThreadFactory>());
  std::ostringstream out_, err_;

  void SetUp() override { logger_->setStreams(&out_, &err_); }

  // Which of debug, info, warning and error come out.
  std::string shown() {
    out_.str("");
    err_.str("");
    std::string result;
    for (int level : {LogDebug, LogInfo, LogWarning, LogError}) {
      size_t before = out_.str().size() + err_.str().size();
      logger_->log(level, "x", "", "", 0);
      if (out_.str().size() + err_.str().size() > before) result += logger_->levelName(level)[0];
    }
    return result;
  }
};

TEST_F(CLILoggerTest, MaskTable) {
  EXPECT_EQ(logger_->mask(), 12);  // before the options are parsed
  EXPECT_EQ(shown(), "we");
  struct Case {
    int verbosity;
    const char* shown;
  };
  for (Case c : {Case{0, "e"}, Case{1, "we"}, Case{2, "iwe"}, Case{3, "iwe"}, Case{-1, "iwe"}}) {
    logger_->setVerbosity(c.verbosity);
    EXPECT_EQ(shown(), c.shown) << c.verbosity;
  }
}

TEST_F(CLILoggerTest, TraceLevels) {
  struct Case {
    int level;
    uint8_t mask;
  };
  for (Case c : {Case{0, 14}, Case{1, 14}, Case{2, 12}}) {
    auto fresh = std::make_shared<CLILogger>(std::make_shared<Posix::SystemClock>(),
                                             std::make_shared<Posix::ThreadFactory>());
    fresh->setTraceLevel(c.level);
    EXPECT_EQ(fresh->mask(), c.mask) << c.level;
    EXPECT_TRUE(fresh->configured());
  }

  Testing::ScopedCaptureLogger log;
  logger_->setTraceLevel(3);
  EXPECT_EQ(logger_->mask(), 12);
  EXPECT_FALSE(logger_->configured());
  EXPECT_TRUE(log->contains("Invalid trace level set (3). Ignoring."));

  logger_->setVerbosity(0);
  logger_->setTraceLevel(0);  // a configured level stays
  EXPECT_EQ(logger_->mask(), 8);
}

TEST_F(CLILoggerTest, LineLayoutAndStreams) {
  logger_->setVerbosity(2);
  logger_->log(LogError, "code %d: %s", "file.cpp", "fn", 12, 3, "refused");
  logger_->log(LogInfo, "hello", "", "", 1);
  boost::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[error\] code 3: refused\n)"
                    R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[info\] hello\n)");
  EXPECT_TRUE(boost::regex_match(err_.str(), line)) << err_.str();
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(&logger_->streamForLevel(LogDebug), &out_);
  EXPECT_EQ(&logger_->streamForLevel(16), &out_);
  EXPECT_EQ(&logger_->streamForLevel(LogWarning), &err_);
}

TEST_F(CLILoggerTest, LongMessageComesOutWhole) {
  std::string text(10000, 'q');
  logger_->log(LogError, "%s", "", "", 0, text.c_str());
  EXPECT_NE(err_.str().find("] [error] " + text + "\n"), std::string::npos);
}

TEST_F(CLILoggerTest, ControlCharactersFromOutsideNeverReachTheTerminal) {
  logger_->log(LogError, "server said %s", "", "", 0, "evil\x1b]0;title\x07 name");
  EXPECT_NE(err_.str().find("] [error] server said evil?]0;title? name\n"), std::string::npos)
      << err_.str();
}

TEST_F(CLILoggerTest, ForwarderReceivesLinesInsteadOfTheStreams) {
  std::vector<std::string> received;
  logger_->setForwarder(
      [&](int level, const std::string&, const std::string&, int line, const std::string& message) {
        received.push_back(std::to_string(level) + ":" + std::to_string(line) + ":" + message);
      });
  logger_->log(LogError, "m%d", "", "", 5, 1);
  logger_->log(LogInfo, "filtered", "", "", 6);
  EXPECT_EQ(received, std::vector<std::string>{"8:5:m1"});
  EXPECT_EQ(err_.str(), "");
  logger_->setForwarder(nullptr);
  logger_->log(LogError, "back", "", "", 7);
  EXPECT_NE(err_.str().find("back"), std::string::npos);
}

TEST_F(CLILoggerTest, EightThreadsNeverInterleaveWithinALine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      std::string body(100 + t * 13, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger_->log(LogError, "%d %s", "", "", 0, t, body.c_str());
    });
  }
  for (auto& thread : threads) thread.join();

  std::vector<std::string> lines;
  std::string text = err_.str();
  ASSERT_FALSE(text.empty());
  text.pop_back();
  boost::split(lines, text, boost::is_any_of("\n"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  boost::regex shape(R"(\[[^\]]+\] \[error\] (\d) ([a-h]+))");
  for (const std::string& l : lines) {
    boost::smatch match;
    ASSERT_TRUE(boost::regex_match(l, match, shape)) << l;
    int t = std::stoi(match[1]);
    EXPECT_EQ(match[2].str(), std::string(100 + t * 13, static_cast<char>('a' + t)));
  }
}

}  // namespace
}  // namespace Quarn::CLI
