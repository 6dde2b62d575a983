// Events from several engine threads at once, with log documents on the same
// stream, on real threads and the system clock: every line is one whole document.
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/output/JSONOutputter.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"
#include "support/cli/ParsedOptions.h"
#include "support/platform/StrictJson.h"

namespace Quarn::Tachymark {
namespace {

// Six threads write to one outputter whose events and log documents share a single stream. The
// text is read back line by line after the join, so one torn or mixed line makes the parse fail,
// and the counts then show that nothing was dropped that had to be printed.
TEST(JSONOutputterIntegrationTest, ConcurrentEventsAndLogDocumentsStayWhole) {
  Testing::ParsedOptions options({"--delta-perf"});
  AppConfiguration appConfig;
  std::ostringstream stream;
  ConsoleOutput output;
  output.lock = Posix::ThreadFactory().createLock();
  output.out = &stream;
  // Same stream as output.out, so events and log documents have to be kept apart by the same lock.
  output.logStream = [&stream](int) -> std::ostream& { return stream; };
  output.clock = std::make_shared<Posix::SystemClock>();
  JSONOutputter outputter(&appConfig, outputSettingsFrom(*options), JSONOutputter::Mode::Lines,
                          output);

  constexpr int kProgressThreads = 4;
  constexpr int kEvents = 300;
  constexpr int kLogThreads = 2;
  std::vector<std::thread> threads;
  for (int t = 0; t < kProgressThreads; ++t) {
    threads.emplace_back([&outputter, t] {
      for (int i = 0; i < kEvents; ++i) {
        Reading reading;
        reading.stageType = t % 2 == 0 ? StageType::Latency : StageType::Download;
        reading.latency = 1000 + i;
        reading.currentLatency = 900 + i;
        // Gives every event its own byte count, from 1000 (t = 0, i = 0) to 1200000 (t = 3, i =
        // 299), and none is zero.
        reading.bytes = static_cast<uint64_t>(1000 * (t * kEvents + i + 1));
        reading.elapsed = 1000 * i;
        reading.progress = i / static_cast<double>(kEvents);
        if (i % 50 == 0) reading.servers = std::vector<Config::Server>(3);
        outputter.onProgress(reading);
      }
    });
  }
  for (int t = 0; t < kLogThreads; ++t) {
    threads.emplace_back([&outputter, t] {
      for (int i = 0; i < kEvents; ++i) {
        // The quotes need escaping; written raw, they would break the document.
        outputter.logMessage(LogWarning, "", "", 0,
                             "line " + std::to_string(t) + "/" + std::to_string(i) + " \"quoted\"");
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::string error;
  const auto documents = Testing::parseJsonLines(stream.str(), &error);
  // Must stop the test on failure, as the loop below dereferences the result.
  ASSERT_TRUE(documents) << error;
  int pings = 0;
  int logs = 0;
  for (const Testing::JsonValue& document : *documents) {
    const std::string& type = document.at("type").text;
    if (type == "ping") ++pings;
    if (type == "log") ++logs;
  }
  // Every latency report and every log line is printed; download reports are
  // thinned by the interval.
  EXPECT_EQ(pings, kEvents * kProgressThreads / 2);
  // 300 messages from each of two threads, with no thinning.
  EXPECT_EQ(logs, kEvents * kLogThreads);
}

}  // namespace
}  // namespace Quarn::Tachymark
