/*
 * Answers what the program asks about its user and its standard streams, from the environment, the
 * user database and the terminal state, keeping nothing between calls.
 */
#include "platform/UserEnvironment.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace Quarn {

namespace {

constexpr std::size_t kDefaultEntryBufferBytes = 16384;
constexpr std::size_t kMaxEntryBufferBytes = std::size_t{1} << 20;

}  // namespace

const char* homeVariable() { return std::getenv("HOME"); }

std::optional<std::string> userDatabaseHome() {
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested)
                                         : kDefaultEntryBufferBytes);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int failure = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit, so the lookup repeats with twice the room: 16384, 32768
    // and on up to 1048576, where one more ERANGE counts as a failure.
    if (failure == ERANGE && buffer.size() < kMaxEntryBufferBytes) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A user id without an entry gives failure 0 and a null found, so both are tested.
    if (failure != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') {
      return std::nullopt;
    }
    // pw_dir points into buffer, which ends with this call, so the text is copied.
    return std::string(entry.pw_dir);
  }
}

uint32_t effectiveUserId() { return static_cast<uint32_t>(geteuid()); }

bool isTerminal(StandardStream stream) {
  switch (stream) {
    case StandardStream::kInput:
      return isatty(STDIN_FILENO) != 0;
    case StandardStream::kOutput:
      return isatty(STDOUT_FILENO) != 0;
    case StandardStream::kError:
      return isatty(STDERR_FILENO) != 0;
  }
  return false;
}

}  // namespace Quarn
