// A recording listener that runs a suite the way the program's runner does:
// the next stage starts from the thread that completed the last one, and the
// test hears when the run is over (after the last stage, or a failure).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "engine/suite/Suite.h"

namespace Quarn::Testing {

// `Recording` is one of the recording listeners of tests/support.
template <typename Recording>
class ChainingListener : public Recording {
 public:
  bool waitForEnd(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, limit, [this] { return done_; });
  }

  // IProgressListener
  void onStageCompleted(const std::shared_ptr<Suite>& source, const Reading& reading) override {
    Recording::onStageCompleted(source, reading);
    if (source->getCurrentStageIndex() + 1 < source->getConfig().getStages().size()) {
      source->startNextStage();
    } else {
      finish();
    }
  }
  void onStageFailed(const std::shared_ptr<Suite>& source, const Error& error) override {
    Recording::onStageFailed(source, error);
    finish();
  }

 private:
  void finish() {
    std::lock_guard<std::mutex> guard(mutex_);
    done_ = true;
    ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;  // guarded by mutex_
};

}  // namespace Quarn::Testing
