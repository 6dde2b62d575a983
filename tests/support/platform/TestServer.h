// Runs tachymark-test-server as a child process for one test: starts it with
// the given arguments on a port of the kernel's choice, reads that port, and
// stops it again. The server also ends when this process dies (it watches
// the pipe on its standard input) and after its own time limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/platform/Deadline.h"

namespace Quarn::Testing {

// One line of the server's connection log.
struct ServerLogEntry {
  uint64_t micros = 0;      // since the server started
  uint64_t connection = 0;  // 1 for the first connection accepted; 0 for UDP and the server
  std::string event;        // "open", "close", "cmd", "mode", "reset", "udp", ...
  std::string detail;       // e.g. the decoded command for "cmd"
};

class TestServer {
 public:
  // Starts the server with `arguments` (options of tachymark-test-server, see
  // its --help). With `withLog` the server writes its connection log to a
  // temporary file that log() reads. Check running() before using it.
  explicit TestServer(std::vector<std::string> arguments = {}, bool withLog = true);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool running() const { return pid_ > 0 && port_ != 0; }
  uint16_t port() const { return port_; }
  // Why the server did not start; empty when it did.
  const std::string& error() const { return error_; }

  // Ends the server and waits for it. Returns its exit status, or -1 when it
  // was not running or ended by a signal.
  int stop();
  // Waits up to `timeoutMillis` for the server to end by itself; its exit
  // status, or -1 when it is still running (it is then left running) or ended
  // by a signal.
  int waitForExit(int timeoutMillis);

  // The log so far (empty without withLog).
  std::vector<ServerLogEntry> log() const;
  // The decoded commands received, in order, from every connection.
  std::vector<std::string> commands() const;
  // The largest number of TCP connections the server had open at one time.
  int maxOpenConnections() const;
  // Waits up to `timeoutMillis` for a log line with `event` whose detail
  // starts with `detailPrefix`, and for `count` of them.
  bool waitForLog(const std::string& event, const std::string& detailPrefix = std::string(),
                  int timeoutMillis = kEventWaitMillis, size_t count = 1) const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int stdinWrite_ = -1;  // closing it makes the server end
  int stdoutRead_ = -1;  // kept open so that the server never writes into a closed pipe
  std::string logPath_;
  std::string error_;
};

}  // namespace Quarn::Testing
