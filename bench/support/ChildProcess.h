#pragma once

#include <sys/types.h>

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

// Runs argv[0] with the given arguments in `directory` (HOME points there too),
// standard error appended to `errorFile`, and waits at most `timeoutSeconds`.
Finished runToEnd(const std::vector<std::string>& argv, const std::string& directory,
                  const std::string& errorFile, double timeoutSeconds);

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
