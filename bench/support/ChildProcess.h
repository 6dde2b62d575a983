#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace Quarn::Bench {

// What a program that ran to its end left behind.
struct Finished {
  int status = -1;        // exit status; 128 + signal when killed; -1 when it never ran
  bool timedOut = false;  // killed at the deadline
  double cpuSeconds = 0;  // user + system
  long peakResidentKiB = 0;
  std::string output;  // standard output
};

// Called with each line of standard output as it arrives (without its newline)
// and the running program's process id.
using LineHandler = std::function<void(const std::string& line, pid_t pid)>;

// Runs argv[0] with the given arguments in `directory` (HOME points there too),
// standard error appended to `errorFile`, and waits at most `timeoutSeconds`.
Finished runToEnd(const std::vector<std::string>& argv, const std::string& directory,
                  const std::string& errorFile, double timeoutSeconds,
                  const LineHandler& onLine = {});

// The user + system CPU seconds that a running (or not yet reaped) process has
// used so far, all its threads together; -1 when it cannot be read.
double cpuSecondsSoFar(pid_t pid);

// A program that runs in the background until stop() or until the benchmark
// ends, its standard output and error appended to a log file.
class Daemon {
 public:
  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { stop(); }

  bool start(const std::vector<std::string>& argv, const std::string& logFile);
  void stop();

 private:
  pid_t pid_ = -1;
};

// The path of a program on PATH; empty when it is not installed.
std::string findOnPath(const std::string& name);
// A TCP port of 127.0.0.1 that nothing listens on now.
int freeLoopbackPort();
// Whether something listens on 127.0.0.1:`port` within `seconds`.
bool waitForListener(int port, double seconds);

// A test server that runs until stop() or until the benchmark goes away: it
// ends when its standard input, our end of a pipe, closes.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { stop(); }

  // False when the server did not start or announce its port.
  bool start(const std::string& path, const std::vector<std::string>& arguments);
  void stop();
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

// The directory that holds the running program.
std::string programDirectory();

}  // namespace Quarn::Bench
