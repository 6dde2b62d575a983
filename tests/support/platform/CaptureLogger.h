// An engine logger that records every line, for tests that check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/Logger.h"

namespace Quarn::Testing {

class CaptureLogger : public ILogger {
 public:
  struct Line {
    int level;
    std::string message;
  };

  void logv(int level, const char* format, const std::string&, const std::string&, int,
            va_list args) override {
    std::string message;
    formatMessage(format, args, message);
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back({level, message});
  }

  std::vector<Line> lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& line : lines_) {
      if (line.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// Installs a CaptureLogger as the engine logger for the scope, then restores the previous one.
class ScopedCaptureLogger {
 public:
  ScopedCaptureLogger() : previous_(getEngineLogger()), logger_(std::make_shared<CaptureLogger>()) {
    setEngineLogger(logger_);
  }
  ~ScopedCaptureLogger() { setEngineLogger(previous_); }
  CaptureLogger& operator*() { return *logger_; }
  CaptureLogger* operator->() { return logger_.get(); }

 private:
  std::shared_ptr<ILogger> previous_;
  std::shared_ptr<CaptureLogger> logger_;
};

}  // namespace Quarn::Testing
