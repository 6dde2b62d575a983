// What the server has received of each test's uploads, for the UPLOAD_STATS
// report stream, which runs on another connection than the uploads themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Quarn::LineServer {

struct UploadTally {
  std::atomic<uint64_t> bytes{0};
  // Monotonic microseconds of the test's first UPLOAD command; 0 until then.
  std::atomic<uint64_t> firstMicros{0};

  // Called by an upload connection when an UPLOAD command arrives.
  void markStart(uint64_t nowMicros) {
    uint64_t none = 0;
    firstMicros.compare_exchange_strong(none, nowMicros);
  }
};

// Tallies by test identifier (the word after "HI"; empty when the client sent none).
class UploadTallies {
 public:
  // The tally of one test, made on first use. Any thread.
  std::shared_ptr<UploadTally> forTest(const std::string& testId) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto& tally = tallies_[testId];
    if (!tally) tally = std::make_shared<UploadTally>();
    return tally;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<UploadTally>> tallies_;  // guarded by mutex_
};

}  // namespace Quarn::LineServer
