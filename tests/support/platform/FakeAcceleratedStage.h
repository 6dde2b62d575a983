// A transfer stage as the kernel accelerator sees it: it runs until the test
// stops it (or until it has counted a chosen number of bytes) and records what
// the accelerator reported, in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/AcceleratedStage.h"

namespace Quarn::Testing {

class FakeAcceleratedStage : public IAcceleratedStage {
 public:
  explicit FakeAcceleratedStage(uint32_t type = kAcceleratedDownload, uint8_t flags = 0)
      : type_(type), flags_(flags) {}

  // isRunning is false from now on. Any thread.
  void stop() { running_.store(false); }
  // The stage stops by itself once it has counted at least `bytes` (0: never).
  void stopAfterBytes(uint64_t bytes) { stopAfter_.store(bytes); }
  void setTransferFlags(uint8_t flags) { flags_.store(flags); }

  uint64_t bytes() const { return bytes_.load(); }
  // "progress", "complete" and "error" in the order they came.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  std::vector<Error> errors() {
    std::lock_guard<std::mutex> guard(mutex_);
    return errors_;
  }
  size_t count(const std::string& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t n = 0;
    for (const auto& e : events_) n += e == event ? 1 : 0;
    return n;
  }
  bool forcedProgress() const { return forced_.load(); }

  // IAcceleratedStage
  uint32_t acceleratedStageType() override { return type_; }
  uint8_t acceleratedTransferFlags() override { return flags_.load(); }
  bool isRunning() override { return running_.load(); }
  void addUnreportedBytes(uint64_t bytes) override {
    uint64_t total = bytes_.fetch_add(bytes) + bytes;
    uint64_t limit = stopAfter_.load();
    if (limit > 0 && total >= limit) stop();
  }
  void onProgress(bool force) override {
    if (force) forced_.store(true);
    record("progress");
  }
  void complete() override { record("complete"); }
  void onError(const Error& error) override {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back("error");
    errors_.push_back(error);
  }

 private:
  void record(const char* event) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event);
  }

  const uint32_t type_;
  std::atomic<uint8_t> flags_;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> stopAfter_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> forced_{false};
  std::mutex mutex_;
  std::vector<std::string> events_;  // guarded by mutex_
  std::vector<Error> errors_;        // guarded by mutex_
};

}  // namespace Quarn::Testing
