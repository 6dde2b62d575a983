// End-to-end runs of the real tachymark program. The test process first moves
// into a private user and network namespace with only loopback up, so the test
// servers it starts and the program it runs share a network that reaches
// nothing outside the machine (the built-in configuration and result hosts
// fail at once). Each run gets a fresh directory as its working directory and
// HOME, where "settings.json" (the local configuration the program falls back
// on) points at the test servers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/platform/TempDirectory.h"

namespace Quarn::Testing {

// Moves this process into its own user and network namespace, as root there
// (like "unshare -rn"), and brings the loopback interface up; once per
// process, before any thread exists. False, with the reason in `why`, when the
// kernel refuses. Idempotent.
bool enterPrivateNetwork(std::string* why = nullptr);

struct ProgramRun {
  int status = -1;  // exit status, 128 + signal number, or -1 when it never ran
  bool timedOut = false;
  long peakMemoryKiB = 0;  // the program's largest resident set
  std::string out;         // standard output (the terminal's output for runs on a terminal)
  std::string err;
};

// One test server entry of a configuration document.
struct ConfiguredServer {
  int32_t id = 1;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string name = "Loopback";
  std::string sponsor = "Test Net";
  std::string country = "Nowhere";
  std::string url;  // non-empty: the HTTP fallback test
};

// A configuration document for short runs: the servers, the given "app" object
// (JSON text, may be empty), stage durations of `seconds` and, when not empty,
// more members of "suite.global" (JSON text such as "\"loadedLatency\": {...}").
std::string configurationDocument(const std::vector<ConfiguredServer>& servers,
                                  const std::string& appObject = "", int seconds = 2,
                                  const std::string& globalMembers = "");

class EndToEnd {
 public:
  // Kill bound of a run.
  static constexpr int kDefaultTimeoutSeconds = 60;

  EndToEnd();
  EndToEnd(const EndToEnd&) = delete;
  EndToEnd& operator=(const EndToEnd&) = delete;

  // False when the namespace or the directory could not be made (see error()).
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  // The working directory and HOME of every run.
  const TempDirectory& directory() const { return directory_; }
  // The settings store's file below HOME.
  std::string settingsFilePath() const;

  // Writes "settings.json" (private to the user, as the program requires).
  bool writeConfiguration(const std::string& document) const;

  // Runs the program with `arguments` (after its name), standard input from
  // `input` (closed after it is written), both outputs captured. Killed after
  // `timeoutSeconds`.
  ProgramRun run(const std::vector<std::string>& arguments, const std::string& input = "",
                 int timeoutSeconds = kDefaultTimeoutSeconds) const;

  // Where a run's standard output goes when it is not captured.
  enum class Output {
    kFullDevice,  // /dev/full: every write fails with ENOSPC
    kClosed,      // descriptor 1 closed before the program starts
    kBrokenPipe,  // a pipe whose reader has gone: every write fails with EPIPE
  };
  // Runs the program with standard input empty and standard output at `output`;
  // only standard error is captured (ProgramRun::out stays empty).
  ProgramRun runWithOutput(const std::vector<std::string>& arguments, Output output,
                           int timeoutSeconds = kDefaultTimeoutSeconds) const;
  // Runs it with standard input and output on a pseudo-terminal (standard error
  // stays a pipe). Each time the terminal shows `prompt`, the next of `answers`
  // is typed; when they run out, the terminal's input ends.
  ProgramRun runOnTerminal(const std::vector<std::string>& arguments, const std::string& prompt,
                           const std::vector<std::string>& answers,
                           int timeoutSeconds = kDefaultTimeoutSeconds) const;

 private:
  // The child's environment: ours with HOME replaced and every proxy variable removed.
  std::vector<std::string> childEnvironment() const;
  // Forks and execs the program with the given descriptors as 0, 1 and 2; an
  // `out` of -1 leaves descriptor 1 closed.
  pid_t spawn(const std::vector<std::string>& arguments, int in, int out, int err,
              bool newSession) const;

  bool ready_ = false;
  std::string error_;
  TempDirectory directory_{"tachymark-e2e"};
};

}  // namespace Quarn::Testing
