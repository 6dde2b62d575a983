/*
 * Asks the system for its host and kernel names and runs a command to collect its standard output.
 * runCommand connects the child to a pipe, drains it with readToEnd and then reaps the child.
 * Failures come back as an empty string or false.
 */
#include "platform/SystemCommand.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

extern char** environ;

namespace Quarn {

namespace {

constexpr std::size_t kHostNameBufferSize = 256;
constexpr std::size_t kCommandReadPiece = 128;

// Reads a descriptor to its end, retrying interrupted reads.
std::string readToEnd(int fd) {
  std::string output;
  char piece[kCommandReadPiece];
  for (;;) {
    const ssize_t got = read(fd, piece, sizeof piece);
    if (got > 0) {
      output.append(piece, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      // Reached at the end of the data and on a read error alike; what was read before the error
      // is kept.
      return output;
    }
  }
}

}  // namespace

std::string hostName() {
  char name[kHostNameBufferSize] = {};
  if (gethostname(name, sizeof name) != 0) return std::string();
  // A truncated name need not be terminated.
  name[sizeof name - 1] = '\0';
  return name;
}

bool readKernelNames(KernelNames& names) {
  struct utsname fields {};
  if (uname(&fields) != 0) return false;
  names.systemName = fields.sysname;
  names.machine = fields.machine;
  names.release = fields.release;
  names.version = fields.version;
  return true;
}

// Needs an absolute path, because posix_spawn does not search PATH. The exit status is dropped, so
// an empty result can mean a failure or a command that printed nothing.
std::string runCommand(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') return std::string();

  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return std::string();

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    return std::string();
  }
  // Both pipe ends close on exec; only the child's copy as standard output stays.
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow from `argv`, which outlives the spawn.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t child = -1;
  const int spawned = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Must come before the reading: while this process holds a write end, the pipe never reports its
  // end.
  close(pipeEnds[1]);
  if (spawned != 0) {
    close(pipeEnds[0]);
    return std::string();
  }

  // Read before waiting, since a child that fills the pipe blocks until someone empties it and
  // would never exit.
  std::string output = readToEnd(pipeEnds[0]);
  close(pipeEnds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return output;
}

}  // namespace Quarn
