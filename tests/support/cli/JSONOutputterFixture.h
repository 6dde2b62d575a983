// A JSON outputter over string streams and a fake clock, with readings and
// servers for its tests; every text it writes is read back strictly.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/output/JSONOutputter.h"
#include "platform/posix/Threads.h"
#include "support/cli/ParsedOptions.h"
#include "support/platform/FakeClock.h"
#include "support/platform/StrictJson.h"

namespace Quarn::Tachymark::Testing {

using Quarn::Testing::JsonValue;

// The host is derived from the id, so servers can be told apart in the output: server(3) gets
// "host3.example.net".
inline Config::Server server(int32_t id, const std::string& sponsor = "Sponsor",
                             const std::string& name = "Town") {
  Config::Server s;
  s.id = id;
  s.host = "host" + std::to_string(id) + ".example.net";
  s.port = 8080;
  s.sponsor = sponsor;
  s.name = name;
  s.country = "Land";
  return s;
}

inline std::vector<Config::Server> servers(size_t count) {
  std::vector<Config::Server> list;
  // Ids start at 1, not 0: servers(2) holds ids 1 and 2.
  for (size_t i = 0; i < count; ++i) list.push_back(server(static_cast<int32_t>(i + 1)));
  return list;
}

inline Reading transfer(StageType type, uint64_t bytes, double progress, int64_t elapsed = 0,
                        size_t serverCount = 0) {
  Reading reading;
  reading.stageType = type;
  reading.bandwidth = 12345678;
  reading.bytes = bytes;
  reading.progress = progress;
  reading.elapsed = elapsed;
  // With a count of zero the reading keeps its default server list.
  if (serverCount > 0) reading.servers = servers(serverCount);
  return reading;
}

inline Reading latencyReading(int64_t latency, int64_t jitter, double progress = 1.0,
                              int64_t currentLatency = 0) {
  Reading reading;
  reading.stageType = StageType::Latency;
  reading.latency = latency;
  reading.currentLatency = currentLatency;
  reading.jitter = jitter;
  reading.progress = progress;
  return reading;
}

class JSONOutputterTest : public ::testing::Test {
 protected:
  // The wall time of clock_ written as text; the two must be changed together.
  static constexpr const char* kTimestamp = "2024-05-06T07:08:09Z";

  // The outputter is given pointers to this fixture's streams and configuration, so it must not
  // outlive the fixture.
  std::unique_ptr<JSONOutputter> make(JSONOutputter::Mode mode,
                                      const std::vector<std::string>& arguments = {}) {
    Quarn::Testing::ParsedOptions options(arguments);
    ConsoleOutput output;
    output.lock = Posix::ThreadFactory().createLock();
    output.out = &out_;
    output.logStream = [this](int level) -> std::ostream& {
      // The level is noted each time a stream is asked for, before anything is written to it.
      levels_.push_back(level);
      return log_;
    };
    output.clock = clock_;
    return std::make_unique<JSONOutputter>(&appConfig_, outputSettingsFrom(*options), mode, output);
  }

  // What standard output received since the last call.
  std::string takeOutput() {
    std::string text = out_.str();
    out_.str("");
    return text;
  }
  // Empties only the text; levels_ keeps growing for the whole test.
  std::string takeLog() {
    std::string text = log_.str();
    log_.str("");
    return text;
  }

  // The one document of a text; a failure of the test when there is not exactly one.
  static JsonValue document(const std::string& text) {
    std::string error;
    std::optional<JsonValue> value = Quarn::Testing::parseStrictJson(text, &error);
    if (!value) {
      // This failure does not stop the test, so an empty value is returned for the caller to go on
      // with.
      ADD_FAILURE() << error << " in: " << text;
      return JsonValue();
    }
    // A parsed text cannot be empty, so back() is valid here.
    EXPECT_EQ(text.back(), '\n');
    return *value;
  }
  // One document per line.
  static std::vector<JsonValue> lines(const std::string& text) {
    // No output counts as zero documents, not as a parse error.
    if (text.empty()) return {};
    std::string error;
    auto values = Quarn::Testing::parseJsonLines(text, &error);
    if (!values) {
      ADD_FAILURE() << error << " in: " << text;
      return {};
    }
    return *values;
  }

  // The first argument is the wall time in microseconds, the second the monotonic time, here 5
  // seconds.
  std::shared_ptr<Quarn::Testing::FakeClock> clock_ = std::make_shared<Quarn::Testing::FakeClock>(
      Quarn::Testing::utcMicros(2024, 5, 6, 7, 8, 9), 5000000);
  AppConfiguration appConfig_;
  std::ostringstream out_;
  std::ostringstream log_;
  std::vector<int> levels_;
};

}  // namespace Quarn::Tachymark::Testing
