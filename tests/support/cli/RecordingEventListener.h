// An output formatter that records what the runner and its listeners tell it,
// one line of text per event, for tests of the outputter's callers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "cli/report/IEventListener.h"

namespace Quarn::Testing {

// Keeps two kinds of record: lines of text, which show the order of calls, and copies of readings
// and servers for checks on their values. Callbacks and getters lock the same mutex and getters
// return copies, so a test may look while other threads still report.
class RecordingEventListener : public Tachymark::IEventListener {
 public:
  explicit RecordingEventListener(bool smoothed = false) : smoothed_(smoothed) {}

  // Every event so far, in order ("stage 3", "failed boom", ...).
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  // Compares whole lines: after "failed boom", has("failed") is false.
  bool has(const std::string& event) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const std::string& e : events_) {
      if (e == event) return true;
    }
    return false;
  }
  std::vector<Reading> progress() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return progress_;
  }
  std::vector<Reading> completed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return completed_;
  }
  std::vector<Config::Server> shownServers() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return shownServers_;
  }

  // IEventListener
  void logMessage(unsigned level, const std::string&, const std::string&, int,
                  const std::string& message) override {
    add("log " + std::to_string(level) + " " + message);
  }
  bool wantsSmoothedProgress() override { return smoothed_; }
  void setResultId(const std::string& resultId) override { add("resultId " + resultId); }
  // Progress leaves no line in events_, so the expected sequence of events does not depend on how
  // many updates arrive.
  void onProgress(const Reading& reading) override {
    std::lock_guard<std::mutex> guard(mutex_);
    progress_.push_back(reading);
  }
  void onStageCompleted(const Reading& reading) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      completed_.push_back(reading);
    }
    add("stage " + std::to_string(static_cast<int>(reading.stageType)));
  }
  void onTestCompleted(const Result::TestResult&) override { add("completed"); }
  void onTestFailed(const std::string& message) override { add("failed " + message); }
  void onTestStarted(const std::string& serverAddress, const NetworkInfo& info) override {
    add("started " + serverAddress + " " + info.getDeviceAddress());
  }
  void onServerSelected(const Config::Server& server, const PingDetails* pingDetails,
                        const std::string& ispName) override {
    // A null pingDetails is an accepted case and shows as "none". Server 7 with details and ISP
    // "X" gives "selected 7 ping X".
    add("selected " + std::to_string(server.id) + (pingDetails ? " ping " : " none ") + ispName);
  }
  void showServerList(const std::vector<Config::Server>& servers) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Replaces the earlier list, so shownServers() returns the latest one, while events_ has a
      // line for every call.
      shownServers_ = servers;
    }
    add("serverList " + std::to_string(servers.size()));
  }
  void setTransferDuration(uint16_t seconds) override {
    add("duration " + std::to_string(seconds));
  }
  void onServerLatency(const Config::Server& server, int64_t latencyMicros) override {
    add("latency " + std::to_string(server.id) + " " + std::to_string(latencyMicros));
  }
  // The error itself is dropped; the line tells only which server failed.
  void onServerFailed(const Config::Server& server, const Error&) override {
    add("serverFailed " + std::to_string(server.id));
  }
  void onServerSelectionStarted(uint32_t candidates) override {
    add("selectionStarted " + std::to_string(candidates));
  }
  void onServerSelectionCompleted(const Config::Server& server, int64_t latencyMicros) override {
    add("selectionCompleted " + std::to_string(server.id) + " " + std::to_string(latencyMicros));
  }

 private:
  // Takes the mutex itself, so callers must not hold it.
  void add(const std::string& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event);
  }

  const bool smoothed_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;           // guarded by mutex_
  std::vector<Reading> progress_;             // guarded by mutex_
  std::vector<Reading> completed_;            // guarded by mutex_
  std::vector<Config::Server> shownServers_;  // guarded by mutex_
};

}  // namespace Quarn::Testing
