// Progress from several engine threads at once with log lines in between, on
// real threads and the system clock: every line stays whole.
#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/output/HumanReadableOutputter.h"
#include "cli/output/OutputterFactory.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"
#include "support/cli/ParsedOptions.h"

namespace Quarn::Tachymark {
namespace {

// Runs four progress threads and two log threads against one outputter, with frames and log lines
// captured in separate streams. Once all threads have joined, the log is checked for prefix and
// number of distinct lines, and the frame stream is cut at each '\r' so that a torn frame shows up
// as an unknown piece.
TEST(HumanReadableOutputterIntegrationTest, ConcurrentProgressAndLogLines) {
  Testing::ParsedOptions options({});
  AppConfiguration appConfig;
  std::ostringstream out;
  std::ostringstream log;
  ConsoleOutput output;
  // String streams do no locking of their own, so whole lines depend on the outputter holding this
  // lock while it writes.
  output.lock = Posix::ThreadFactory().createLock();
  output.out = &out;
  output.logStream = [&log](int) -> std::ostream& { return log; };
  output.clock = std::make_shared<Posix::SystemClock>();
  HumanReadableOutputter outputter(&appConfig, outputSettingsFrom(*options), true, output);

  constexpr int kProgressThreads = 4;
  constexpr int kEvents = 500;
  constexpr int kLogThreads = 2;
  std::vector<std::thread> threads;
  for (int t = 0; t < kProgressThreads; ++t) {
    threads.emplace_back([&outputter, t] {
      for (int i = 0; i < kEvents; ++i) {
        Reading reading;
        reading.stageType = t % 2 == 0 ? StageType::Download : StageType::Upload;
        reading.bandwidth = 1000000 + i;
        reading.progress = i / static_cast<double>(kEvents);
        // Each thread sends a list ten times (i = 0, 50, ... 450), so lists arrive while other
        // threads are drawing.
        if (i % 50 == 0) reading.servers = std::vector<Config::Server>(3);
        outputter.onProgress(reading);
      }
    });
  }
  for (int t = 0; t < kLogThreads; ++t) {
    threads.emplace_back([&outputter, t] {
      for (int i = 0; i < kEvents; ++i) {
        outputter.logMessage(LogInfo, "", "", 0,
                             "line " + std::to_string(t) + "." + std::to_string(i));
      }
    });
  }
  // The streams may be read only after the last writer has ended.
  for (auto& thread : threads) thread.join();

  // Each "line t.i" text is unique, so a lost, merged or repeated line leaves the set short of 2 *
  // 500 = 1000.
  std::set<std::string> lines;
  std::istringstream logged(log.str());
  for (std::string line; std::getline(logged, line);) {
    ASSERT_EQ(line.rfind("[info] line ", 0), 0u) << line;
    lines.insert(line);
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(kLogThreads * kEvents));

  // Standard output holds only whole frames and wipes, each starting with '\r'.
  const std::string text = out.str();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text[0], '\r');
  const std::string wipe = std::string(60, ' ');
  // Position stands on a '\r' at the top of each round. A wipe followed by a frame, "\r", 60
  // blanks, "\r\r  Download...", yields the blanks, an empty piece and the frame. A final '\r'
  // also yields an empty piece, since substr accepts a start equal to the size.
  size_t position = 0;
  while (position < text.size()) {
    size_t next = text.find('\r', position + 1);
    if (next == std::string::npos) next = text.size();
    const std::string piece = text.substr(position + 1, next - position - 1);
    const bool frame = piece.find("Download: ") != std::string::npos ||
                       piece.find("Upload: ") != std::string::npos;
    EXPECT_TRUE(frame || piece == wipe || piece.empty()) << "[" << piece << "]";
    position = next;
  }
}

}  // namespace
}  // namespace Quarn::Tachymark
