#include "support/platform/Command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace Quarn::Testing {

CommandResult runCommand(std::vector<std::string> words,
                         const std::vector<std::string>& environment, Millis limit) {
  CommandResult result;
  if (words.empty()) {
    result.output = "no command";
    return result;
  }
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    result.output = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    bool replaced = false;
    for (const std::string& extra : environment) {
      const size_t equals = extra.find('=');
      replaced = replaced || text.compare(0, equals + 1, extra, 0, equals + 1) == 0;
    }
    if (!replaced) entries.push_back(text);
  }
  entries.insert(entries.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  if (spawned != 0) {
    close(output[0]);
    result.output = spawned == ENOENT ? "not installed" : std::strerror(spawned);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd entry{output[0], POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.timedOut = ready == 0;
      break;
    }
    char buffer[4096];
    const ssize_t got = read(output[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.output.append(buffer, static_cast<size_t>(got));
  }
  close(output[0]);
  // A child that closed its outputs but does not end is killed at the deadline.
  const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
  bool killed = false;
  result.status = reapChild(child, std::max(left, Millis(0)), &killed);
  result.timedOut = result.timedOut || killed;
  return result;
}

}  // namespace Quarn::Testing
