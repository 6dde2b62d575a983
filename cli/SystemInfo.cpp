/*
 * Collects facts about the machine and the user running the program: host and platform names,
 * identifiers derived by hashing, the settings directory, and whether a terminal is attached. The
 * platform text comes from uname and falls back to running a command and capturing its output
 * through a pipe. The settings directory comes from HOME, or from the user database when HOME
 * gives nothing. The functions keep no state between calls, so they can be called in any order.
 */
#include "cli/SystemInfo.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>

#include "cli/Sha256.h"
#include "platform/Socket.h"
#include "tachymark/BuildSettings.h"

extern char** environ;

namespace Quarn::CLI {
namespace {

constexpr std::size_t kHostNameBufferSize = 256;
constexpr std::size_t kCommandReadPiece = 128;
// The discard service: any port serves, since the socket only picks a route.
constexpr std::uint16_t kDeviceRoutePort = 9;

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
      // End of file and a real read error both end here, so the caller gets whatever arrived
      // before.
      return output;
    }
  }
}

}  // namespace

std::string getHostName() {
  char name[kHostNameBufferSize] = {};
  if (gethostname(name, sizeof name) != 0) return std::string();
  // A truncated name need not be terminated.
  name[sizeof name - 1] = '\0';
  return name;
}

bool getUnameFields(std::string& systemName, std::string& machine, std::string& release,
                    std::string& version) {
  struct utsname names {};
  // The outputs are written after this check, so on failure the caller's strings stay as they
  // were.
  if (uname(&names) != 0) return false;
  systemName = names.sysname;
  machine = names.machine;
  release = names.release;
  version = names.version;
  return true;
}

std::vector<std::string> unameCommand() { return {"/bin/uname", "-srvpm"}; }

std::string getPlatformText() {
  std::string systemName, machine, release, version;
  if (!getUnameFields(systemName, machine, release, version)) {
    return readCommandOutput(unameCommand());
  }
  // The order is name, release, version, machine, which differs from the parameter order of
  // getUnameFields.
  return (boost::format("%s %s %s %s") % systemName % release % version % machine).str();
}

std::string readCommandOutput(const std::vector<std::string>& argv) {
  // posix_spawn does not search PATH, so a bare name would be resolved against the working
  // directory; an absolute path is required.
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
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // The list must end in a null pointer. The other entries borrow the strings in argv, which
  // outlive the spawn.
  args.push_back(nullptr);

  pid_t child = -1;
  const int spawned = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading, or readToEnd would never see the end of the
  // pipe.
  close(pipeEnds[1]);
  if (spawned != 0) {
    close(pipeEnds[0]);
    return std::string();
  }

  // Read before waiting: a child that fills the pipe blocks until someone reads, and waitpid would
  // then never return.
  std::string output = readToEnd(pipeEnds[0]);
  close(pipeEnds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  boost::algorithm::trim(output);
  return output;
}

// The callback runs only when `home` is null or empty. A home of "/home/u" gives
// "/home/u/.config/quarn".
std::optional<std::string> configDirectoryFor(
    const char* home, const std::function<std::optional<std::string>()>& userDatabaseHome) {
  std::optional<std::string> base;
  if (home != nullptr && home[0] != '\0') {
    base = std::string(home);
  } else if (userDatabaseHome) {
    base = userDatabaseHome();
  }
  if (!base || base->empty()) return std::nullopt;
  return (boost::filesystem::path(*base) / ".config" / "quarn").string();
}

std::optional<std::string> getUserDatabaseHome() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int failure = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // Doubles the buffer while it is below 1 MiB: from 16384 bytes that is six doublings, and a
    // further ERANGE ends in nullopt.
    if (failure == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (failure != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') {
      return std::nullopt;
    }
    // pw_dir points into `buffer`, so the text is copied before the buffer goes away.
    return std::string(entry.pw_dir);
  }
}

std::optional<std::string> getConfigDirectory() {
  return configDirectoryFor(getenv("HOME"), getUserDatabaseHome);
}

// Returns a running XOR over the digest and the text, then the hex digest itself. For "abc" the
// digest starts "ba7", so the chain is 62^61=03, then 03^61^62=00, then 00^37^63=54 (hex). The
// first string is as long as the text and can hold zero or unprintable bytes, so it needs encoding
// before it goes into a URL.
std::pair<std::string, std::string> hardwareId(const std::string& text) {
  const std::string second = sha256Hex(text);
  std::string first;
  first.reserve(text.size());
  std::uint8_t chain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Beyond the digest's 64 characters the chain continues with the text alone.
    if (i < second.size()) chain ^= static_cast<std::uint8_t>(second[i]);
    chain ^= static_cast<std::uint8_t>(text[i]);
    first.push_back(static_cast<char>(chain));
  }
  return {first, second};
}

std::string getDeviceId(ISocketFactory& socketFactory) {
  return sha256Hex(
      socketFactory.getInterfaceInfo(BuildSettings::kWebHost, kDeviceRoutePort).macAddress);
}

bool isStdinTerminal() { return isatty(STDIN_FILENO) != 0; }
bool isStdoutTerminal() { return isatty(STDOUT_FILENO) != 0; }
bool isStderrTerminal() { return isatty(STDERR_FILENO) != 0; }

// One terminal is enough: redirecting standard output alone still counts as interactive.
bool isInteractive() { return isStdinTerminal() || isStdoutTerminal() || isStderrTerminal(); }

}  // namespace Quarn::CLI
