// The server's log of what it saw, one line per event, for tests that check
// which commands came and how many connections were open at once:
//   <microseconds since start> <connection number> <event> [<detail>]
// Events: "open <peer>", "close", "reset", "mode <plain|rotation N|aes>",
// "cmd <decoded command>", and "udp <datagram>" (connection number 0).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Clock.h"

namespace Quarn::LineServer {

class ConnectionLog {
 public:
  // An empty path gives a log that writes nothing.
  ConnectionLog(const std::string& path, std::shared_ptr<ISystemClock> clock);
  ~ConnectionLog();
  ConnectionLog(const ConnectionLog&) = delete;
  ConnectionLog& operator=(const ConnectionLog&) = delete;

  bool failed() const { return failed_; }
  bool enabled() const { return file_ != nullptr; }

  // Writes one line and flushes it, so a reader sees it at once. Control bytes
  // and bytes above 0x7e in `detail` are written as \xHH. Any thread.
  void write(uint64_t connection, const char* event, const std::string& detail = std::string());

 private:
  std::shared_ptr<ISystemClock> clock_;
  uint64_t start_;
  bool failed_ = false;
  std::mutex mutex_;
  FILE* file_ = nullptr;  // guarded by mutex_ for writes
};

}  // namespace Quarn::LineServer
