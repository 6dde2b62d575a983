// A test result of a typical run, the application settings and machine facts
// that go with it, and an outputter that records the saved results: shared by
// the result-upload tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/config/AppConfiguration.h"
#include "cli/report/IEventListener.h"
#include "cli/report/TestResult.h"
#include "cli/upload/ResultSaver.h"
#include "engine/stats/SuiteStats.h"
#include "platform/Threading.h"

namespace Quarn::Testing {

// Latency 12.5 ms (jitter 0.75 ms), a download of 100000 kbps, a client upload
// of 50000 kbps beside a server measurement of 48000 kbps, 1.5 % packet loss,
// server 4711; no suite statistics.
Result::TestResult typicalTestResult();

// What a latency stage of two pings (10.5 and 12 ms) and a download over one
// connection to server 4711 leave behind; the upload stage left none.
std::shared_ptr<EngineStats::SuiteStats> typicalSuiteStats(std::shared_ptr<IThreadFactory> threads);

// The bodies the result service expects for typicalTestResult with the
// settings and machine facts below: the form with its fields in byte order,
// and the JSON document (with typicalSuiteStats when `result` carries them).
std::string expectedTypicalForm(const std::string& hash);
std::string expectedTypicalJson(const Result::TestResult& result, const std::string& hash);

// Customer "acme & co", a fixed test GUID, the given result URL, format "form".
Tachymark::AppConfiguration typicalAppConfiguration(const std::string& resultUrl);

// Linux on x86_64 (release "6.1.0-18-amd64", version "#1 SMP PREEMPT_DYNAMIC"),
// device "d3v1c3", host "host-1", interactive, "tachymark-cli-linux-x86_64".
Tachymark::ResultSaver::Environment fixedResultEnvironment();

// Records each onResultSaved as "<id> <share URL>".
class SavedResultListener : public Tachymark::IEventListener {
 public:
  std::vector<std::string> saved() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return saved_;
  }

  // IEventListener
  void logMessage(unsigned, const std::string&, const std::string&, int,
                  const std::string&) override {}
  void setResultId(const std::string&) override {}
  void onStageCompleted(const Reading&) override {}
  void onTestCompleted(const Result::TestResult&) override {}
  void onTestFailed(const std::string&) override {}
  void onServerSelected(const Config::Server&, const PingDetails*, const std::string&) override {}
  void onResultSaved(const std::string& resultId, const std::string& shareUrl) override {
    std::lock_guard<std::mutex> guard(mutex_);
    saved_.push_back(resultId + " " + shareUrl);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> saved_;  // guarded by mutex_
};

}  // namespace Quarn::Testing
