/*
 * Runs the test server program as a child process and reads back what it logged. The constructor
 * starts the child with pipes on its standard input and output and waits for its port; when that
 * fails, it leaves a message in error_ instead of throwing. A positive pid_ marks a child still to
 * be reaped, and stop() and waitForExit() reset it together with port_. The log methods parse the
 * file afresh on each call, so they can follow a running server.
 */
#include "support/platform/TestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "support/platform/Deadline.h"

extern char** environ;

namespace Quarn::Testing {

namespace {

constexpr int kStartTimeoutMillis = 20000;  // generous: sanitizer builds start slowly
constexpr int kStopTimeoutMillis = 10000;

// Creates the file to reserve its name and closes it again. An unset or empty TMPDIR means /tmp;
// an empty result means failure. mkstemp overwrites the X characters, hence the writable,
// null-terminated copy.
std::string temporaryLogPath() {
  const char* directory = std::getenv("TMPDIR");
  std::string pattern =
      std::string(directory && *directory ? directory : "/tmp") + "/tachymark-test-server-XXXXXX";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  int fd = mkstemp(path.data());
  if (fd < 0) return std::string();
  close(fd);
  return path.data();
}

// Reads the first line the server prints: its port.
bool readPort(int fd, uint16_t& port, std::string& error) {
  std::string text;
  // The limit counts rounds, not elapsed time: at most 200, each waiting up to 100 ms and taking
  // one byte.
  for (int waited = 0; waited < kStartTimeoutMillis;) {
    pollfd watch{fd, POLLIN, 0};
    int ready = poll(&watch, 1, 100);
    waited += 100;
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char c = 0;
    ssize_t got = read(fd, &c, 1);
    if (got <= 0) {
      error = "the server ended before it printed its port";
      return false;
    }
    if (c == '\n') {
      long value = std::strtol(text.c_str(), nullptr, 10);
      if (value <= 0 || value > 65535) {
        error = "the server printed no port: " + text;
        return false;
      }
      port = static_cast<uint16_t>(value);
      return true;
    }
    text += c;
  }
  error = "the server did not print its port in time";
  return false;
}

}  // namespace

TestServer::TestServer(std::vector<std::string> arguments, bool withLog) {
  std::vector<std::string> argv = {TACHYMARK_TEST_SERVER_PATH, "--exit-on-eof"};
  if (withLog) {
    logPath_ = temporaryLogPath();
    if (logPath_.empty()) {
      error_ = "cannot make a temporary log file";
      return;
    }
    argv.push_back("--log");
    argv.push_back(logPath_);
  }
  argv.insert(argv.end(), arguments.begin(), arguments.end());

  int input[2];
  int output[2];
  if (pipe2(input, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (pipe2(output, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    close(input[0]);
    close(input[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipes are close-on-exec, but the copies made by dup2 are not, so the child keeps only
  // descriptors 0 and 1 of them. If it inherited the write end of its own input, it would never
  // see end of file there.
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  std::vector<char*> pointers;
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: while it held output[1], readPort would see no end of
  // file when the child dies early.
  close(input[0]);
  close(output[1]);
  stdinWrite_ = input[1];
  stdoutRead_ = output[0];
  if (spawned != 0) {
    error_ = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
    return;
  }
  pid_ = pid;
  // stop() reaps the child and clears the port but leaves error_ as readPort set it.
  if (!readPort(stdoutRead_, port_, error_)) stop();
}

TestServer::~TestServer() {
  stop();
  if (stdoutRead_ >= 0) close(stdoutRead_);
  if (!logPath_.empty()) unlink(logPath_.c_str());
}

// Closes the child's input, which --exit-on-eof watches, then sends SIGTERM. Repeated calls are
// harmless and return -1 once the child is gone.
int TestServer::stop() {
  if (stdinWrite_ >= 0) {
    close(stdinWrite_);
    stdinWrite_ = -1;
  }
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = waitForExit(kStopTimeoutMillis);
  // waitForExit leaves pid_ set only when the time ran out, so the child still has to be reaped
  // here.
  if (pid_ > 0) {
    reapChild(pid_, Millis(0));
    pid_ = -1;
    port_ = 0;
  }
  return status;
}

// Returns the exit code, or -1 when there is no child, the time runs out or a signal ended it.
// waitpid with WNOHANG gives 0 while the child runs, so done stays 0 on a timeout.
int TestServer::waitForExit(int timeoutMillis) {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t done = 0;
  waitUntil([&] { return (done = waitpid(pid_, &status, WNOHANG)) != 0; }, Millis(timeoutMillis));
  if (done == 0) return -1;
  pid_ = -1;
  port_ = 0;
  return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<ServerLogEntry> TestServer::log() const {
  std::vector<ServerLogEntry> entries;
  if (logPath_.empty()) return entries;
  std::ifstream file(logPath_);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    ServerLogEntry entry;
    // A line such as "1500 2 cmd HI" gives micros 1500, connection 2, event "cmd" and, less one
    // leading space, detail "HI". Lines without the first three fields are skipped.
    if (!(fields >> entry.micros >> entry.connection >> entry.event)) continue;
    std::getline(fields, entry.detail);
    if (!entry.detail.empty() && entry.detail[0] == ' ') entry.detail.erase(0, 1);
    entries.push_back(entry);
  }
  return entries;
}

std::vector<std::string> TestServer::commands() const {
  std::vector<std::string> result;
  for (const auto& entry : log()) {
    if (entry.event == "cmd") result.push_back(entry.detail);
  }
  return result;
}

// Replays the log as a running count and keeps its peak: open, open, close, open gives 2.
int TestServer::maxOpenConnections() const {
  int open = 0;
  int most = 0;
  for (const auto& entry : log()) {
    if (entry.event == "open") most = std::max(most, ++open);
    if (entry.event == "close") --open;
  }
  return most;
}

// Counts matches in the whole log, including entries from before the call, so count is a total and
// not a number of new entries. An empty detailPrefix matches any detail.
bool TestServer::waitForLog(const std::string& event, const std::string& detailPrefix,
                            int timeoutMillis, size_t count) const {
  return waitUntil(
      [&] {
        size_t found = 0;
        for (const auto& entry : log()) {
          if (entry.event == event && entry.detail.rfind(detailPrefix, 0) == 0) ++found;
        }
        return found >= count;
      },
      Millis(timeoutMillis));
}

}  // namespace Quarn::Testing
