/*
 * Appends event lines to a file that the server's threads share. Each line is escaped and timed
 * without the lock and then printed and flushed under the mutex, so lines from different threads
 * do not mix.
 */
#include "ConnectionLog.h"

#include <cinttypes>

namespace Quarn::LineServer {

ConnectionLog::ConnectionLog(const std::string& path, std::shared_ptr<ISystemClock> clock)
    : clock_(std::move(clock)), start_(clock_->monotonicNow()) {
  if (path.empty()) return;
  file_ = std::fopen(path.c_str(), "a");
  failed_ = file_ == nullptr;
}

ConnectionLog::~ConnectionLog() {
  if (file_) std::fclose(file_);
}

void ConnectionLog::write(uint64_t connection, const char* event, const std::string& detail) {
  if (!file_) return;
  std::string shown;
  shown.reserve(detail.size());
  for (unsigned char c : detail) {
    // The backslash is escaped too, so a literal \x09 in the detail cannot be mistaken for an
    // escaped tab.
    if (c < 0x20 || c > 0x7e || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    } else {
      shown += static_cast<char>(c);
    }
  }
  uint64_t elapsed = clock_->monotonicNow() - start_;
  std::lock_guard<std::mutex> guard(mutex_);
  // Without a detail the line ends right after the event, with no trailing blank.
  if (shown.empty()) {
    std::fprintf(file_, "%" PRIu64 " %" PRIu64 " %s\n", elapsed, connection, event);
  } else {
    std::fprintf(file_, "%" PRIu64 " %" PRIu64 " %s %s\n", elapsed, connection, event,
                 shown.c_str());
  }
  std::fflush(file_);
}

}  // namespace Quarn::LineServer
