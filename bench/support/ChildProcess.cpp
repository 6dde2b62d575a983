#include "bench/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/SystemClock.h"

extern char** environ;

namespace Quarn::Bench {

namespace {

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

}  // namespace

Finished runToEnd(const std::vector<std::string>& argv, const std::string& directory,
                  const std::string& errorFile, double timeoutSeconds) {
  Finished finished;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return finished;

  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind("HOME=", 0) != 0) environment.emplace_back(*entry);
  }
  environment.push_back("HOME=" + directory);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, arguments[0].c_str(), &actions, nullptr,
                            pointersTo(arguments).data(), pointersTo(environment).data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return finished;
  }

  const double deadline = monotonicSeconds() + timeoutSeconds;
  char buffer[4096];
  for (;;) {
    const double left = deadline - monotonicSeconds();
    if (left <= 0) {
      finished.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd watch{out[0], POLLIN, 0};
    const int ready = poll(&watch, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    finished.output.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);

  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return finished;
  }
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  finished.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  finished.peakResidentKiB = usage.ru_maxrss;
  return finished;
}

bool ServerProcess::start(const std::string& path, const std::vector<std::string>& arguments) {
  stop();
  int in[2];
  int out[2];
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
  input_ = in[1];

  // The server's first line is its port.
  std::string line;
  pollfd watch{out[0], POLLIN, 0};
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
  if (input_ >= 0) close(input_);
  input_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  port_ = 0;
}

std::string programDirectory() {
  char self[4096] = {0};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return ".";
  std::string path(self, static_cast<size_t>(length));
  return path.substr(0, path.rfind('/'));
}

}  // namespace Quarn::Bench
