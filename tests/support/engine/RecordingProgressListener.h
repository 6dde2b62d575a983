// A progress listener that records every report, for tests of suites and stages.
// Hooks run after the report is recorded, outside the recorder's lock, so that a
// hook may start the next stage as the runner does.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/measure/ProgressListener.h"
#include "engine/measure/ThroughputCalculator.h"
#include "engine/stats/LoadedLatency.h"

namespace Quarn::Testing {

class RecordingProgressListener : public IProgressListener {
 public:
  enum class Kind {
    Progress,
    Completed,
    Failed,
    InvalidTimestamp,
    NetworkInfo,
    ServerVersion,
    LoadedLatency,
  };
  struct Event {
    Kind kind;
    Reading reading;  // Progress, Completed
    Error error;      // Failed
  };

  // IProgressListener
  void onProgress(const std::shared_ptr<Suite>&, const Reading& reading) override {
    record({Kind::Progress, reading, Error()});
  }
  void onStageCompleted(const std::shared_ptr<Suite>&, const Reading& reading) override {
    record({Kind::Completed, reading, Error()});
    if (auto hook = completedHook()) hook(reading);
  }
  void onStageFailed(const std::shared_ptr<Suite>&, const Error& error) override {
    record({Kind::Failed, Reading(), error});
  }
  void onInvalidTimestamp(const std::shared_ptr<Suite>&, const InvalidTimestampNotice&) override {
    record({Kind::InvalidTimestamp, Reading(), Error()});
  }
  void onNetworkInfo(const std::shared_ptr<Suite>&, const std::string&,
                     const NetworkInfo&) override {
    record({Kind::NetworkInfo, Reading(), Error()});
  }
  void onServerVersion(const std::shared_ptr<Suite>&, uint32_t, uint32_t, uint32_t,
                       const std::string&) override {
    record({Kind::ServerVersion, Reading(), Error()});
  }
  void onLoadedLatency(uint32_t, const EngineStats::LoadedLatency::Measurement&) override {
    record({Kind::LoadedLatency, Reading(), Error()});
  }

  // Called after each completion, on the reporting thread.
  void setCompletedHook(std::function<void(const Reading&)> hook) {
    std::lock_guard<std::mutex> guard(mutex_);
    completedHook_ = std::move(hook);
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  std::vector<Event> events(Kind kind) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Event> result;
    for (const Event& event : events_) {
      if (event.kind == kind) result.push_back(event);
    }
    return result;
  }
  size_t count(Kind kind) { return events(kind).size(); }
  // Completions and failures: the ends of stages.
  size_t ends() { return count(Kind::Completed) + count(Kind::Failed); }

 private:
  void record(const Event& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event);
  }
  std::function<void(const Reading&)> completedHook() {
    std::lock_guard<std::mutex> guard(mutex_);
    return completedHook_;
  }

  std::mutex mutex_;
  std::vector<Event> events_;                          // guarded by mutex_
  std::function<void(const Reading&)> completedHook_;  // guarded by mutex_
};

}  // namespace Quarn::Testing
