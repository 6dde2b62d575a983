/*
 * Starts programs with posix_spawn, ends them and accounts for what they cost. runToEnd() reads a
 * child's standard output through a pipe until it closes or the deadline passes, then reaps the
 * child and takes its CPU time and peak memory from wait4(). Daemon and ServerProcess instead keep
 * a child running until stop(), which ends it through endChild(). A Daemon writes to a log file,
 * and waitForListener() can tell when its port is open; a ServerProcess reports its port itself,
 * on its first line of output.
 */
#include "bench/support/ChildProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/posix/SystemClock.h"

extern char** environ;

namespace Quarn::Bench {

namespace {

// The pointers lead into the strings of texts, which must stay alive and unchanged while they are
// used. The null at the end is what posix_spawn needs to find the end of argv and of the
// environment.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

double monotonicSeconds() {
  static Posix::SystemClock clock;
  return static_cast<double>(clock.monotonicNow()) / 1e6;
}

// Asks `pid` to end and reaps it; one that is still there after a grace of a
// few seconds is killed. A peer that waits for its threads on SIGTERM (iperf2
// does, when a client hangs on) must not hold the benchmark up.
void endChild(pid_t pid) {
  constexpr double kGraceSeconds = 5;
  kill(pid, SIGTERM);
  const double deadline = monotonicSeconds() + kGraceSeconds;
  for (;;) {
    const pid_t reaped = waitpid(pid, nullptr, WNOHANG);
    // Any error but EINTR means there is no such child left to wait for.
    if (reaped == pid || (reaped < 0 && errno != EINTR)) return;
    if (monotonicSeconds() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Finished runToEnd(const std::vector<std::string>& argv, const std::string& directory,
                  const std::string& errorFile, double timeoutSeconds, const LineHandler& onLine) {
  Finished finished;
  int out[2];
  // Close-on-exec keeps these descriptors out of every spawned program; the copy that dup2 makes
  // on descriptor 1 stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return finished;

  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The inherited HOME is dropped so that the one added below is the only entry and the child
    // looks for its files under directory.
    if (std::string(*entry).rfind("HOME=", 0) != 0) environment.emplace_back(*entry);
  }
  environment.push_back("HOME=" + directory);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // Actions run in the order they were added, so a relative errorFile is opened before the
  // directory changes, while a relative program path would be looked up after it.
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, arguments[0].c_str(), &actions, nullptr,
                            pointersTo(arguments).data(), pointersTo(environment).data());
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy of the write end open, read() would never report the end of the output.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return finished;
  }

  const double deadline = monotonicSeconds() + timeoutSeconds;
  char buffer[4096];
  std::string pending;  // the start of a line not yet complete
  for (;;) {
    const double left = deadline - monotonicSeconds();
    if (left <= 0) {
      finished.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd watch{out[0], POLLIN, 0};
    // Adding 1 rounds up: with 0.4 ms left the cast gives 0, and poll() would return at once and
    // spin until the deadline.
    const int ready = poll(&watch, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    // A poll() that timed out goes back to the deadline check, which does the killing.
    if (ready <= 0) continue;
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    finished.output.append(buffer, static_cast<size_t>(got));
    if (!onLine) continue;
    pending.append(buffer, static_cast<size_t>(got));
    // A read may end in mid-line: "a\nb" hands over "a" and keeps "b" for the next read. A last
    // line without a newline reaches output but not onLine.
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      // The child is not reaped until after this loop, so pid still names it here and its /proc
      // entry can be read.
      onLine(pending.substr(0, end), pid);
      pending.erase(0, end + 1);
    }
  }
  close(out[0]);

  int status = 0;
  rusage usage{};
  // wait4() reports the usage of this one child, unlike getrusage(), which would sum up all
  // children reaped so far. A child killed at the deadline is reaped here too.
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return finished;
  }
  // Death by a signal is told as a shell does: SIGKILL, signal 9, gives 137.
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  finished.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  finished.peakResidentKiB = usage.ru_maxrss;
  return finished;
}

// User and system time of a process that has not been reaped yet, or -1 when its stat line cannot
// be read in full.
double cpuSecondsSoFar(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks: the fields are counted from after it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  unsigned long long user = 0, system = 0;
  // utime and stime are the 14th and 15th fields; the state, the 3rd, comes first here.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) user = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) system = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (!fields) return -1;
  // Both counts are in clock ticks: at 100 ticks a second, 150 user and 50 system make 2.0
  // seconds.
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// True means only that the program was spawned, not that it listens yet. A child from an earlier
// start is ended first.
bool Daemon::start(const std::vector<std::string>& argv, const std::string& logFile) {
  stop();
  std::vector<std::string> arguments = argv;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (posix_spawn(&pid_, arguments[0].c_str(), &actions, nullptr, pointersTo(arguments).data(),
                  environ) != 0) {
    // posix_spawn leaves the pid unspecified on failure, and stop() must not signal a stray
    // number.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid_ > 0;
}

void Daemon::stop() {
  if (pid_ <= 0) return;
  endChild(pid_);
  pid_ = -1;
}

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    // An empty entry in PATH stands for the current directory.
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::string();
}

int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // The port is still zero here, which asks the kernel to pick a free one; getsockname() then
  // tells which.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool waitForListener(int port, double seconds) {
  // Read from the kernel's table rather than probed with a connection, which a
  // peer's server would take for a client.
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  const double deadline = monotonicSeconds() + seconds;
  do {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      // State 0A is a listening socket; the table's heading line matches neither test.
      if (fields >> slot >> local >> remote >> state && local == wanted && state == "0A") {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (monotonicSeconds() < deadline);
  return false;
}

bool ServerProcess::start(const std::string& path, const std::vector<std::string>& arguments) {
  stop();
  int in[2];
  int out[2];
  // Close-on-exec matters for the write end: a copy inherited by another child would keep the
  // server's input open after stop() closes it.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  std::vector<std::string> argv = {path, "--exit-on-eof", "--time-limit", "3600"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, pointersTo(argv).data(), environ) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  // Held open while the server runs. If this process dies, the kernel closes it and the server's
  // input ends.
  input_ = in[1];

  // The server's first line is its port.
  std::string line;
  pollfd watch{out[0], POLLIN, 0};
  // Reads byte by byte up to the newline, waiting at most 10 seconds for each. A failed spawn
  // skips the loop, and the empty line then gives port 0, which counts as failure.
  while (pid_ > 0 && line.size() < 16 && poll(&watch, 1, 10000) > 0) {
    char c = 0;
    if (read(out[0], &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ > 0) return true;
  stop();
  return false;
}

void ServerProcess::stop() {
  // The input closes before the signal is sent. Resetting the members makes a second call
  // harmless, which start() relies on.
  if (input_ >= 0) close(input_);
  input_ = -1;
  if (pid_ > 0) endChild(pid_);
  pid_ = -1;
  port_ = 0;
}

std::string programDirectory() {
  char self[4096] = {0};
  // readlink() adds no terminating null, so the path is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return ".";
  std::string path(self, static_cast<size_t>(length));
  return path.substr(0, path.rfind('/'));
}

}  // namespace Quarn::Bench
