/*
 * Finds out whether the machine has a given tool or facility by trying it, and describes in words
 * what is missing. An empty string means present throughout, from the single probes up to the
 * public lookup. The lookup keeps each answer for the life of the process, so later calls run no
 * command.
 */
#include "support/platform/Prerequisites.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "support/platform/Command.h"

namespace Quarn::Testing {

namespace {

std::string firstLine(const std::string& text) {
  const size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

// Empty when `words` ran and ended with status 0, else why not.
std::string missingUnlessItRuns(const std::vector<std::string>& words, const std::string& what) {
  const CommandResult probe = runCommand(words);
  if (probe.status == 0) return std::string();
  // Status -1 is handled before the general case: the message then carries the probe's whole
  // output instead of a status number and its first line.
  if (probe.status == -1) return what + ": " + words[0] + ": " + probe.output;
  if (probe.timedOut) return what + ": " + words[0] + " did not end in time";
  std::string command;
  // Joins the words with single spaces for the message: {"openssl", "version"} becomes "openssl
  // version".
  for (const std::string& word : words) command += (command.empty() ? "" : " ") + word;
  const std::string why = firstLine(probe.output);
  return what + ": \"" + command + "\" failed (status " + std::to_string(probe.status) + ")" +
         (why.empty() ? "" : ": " + why);
}

std::string probeFor(Prerequisite prerequisite) {
  switch (prerequisite) {
    case Prerequisite::kUserNamespace:
      return missingUnlessItRuns({"unshare", "-rn", "true"},
                                 "no unprivileged user and network namespace");
    case Prerequisite::kPython3:
      return missingUnlessItRuns({"python3", "-c", ""}, "no python3");
    case Prerequisite::kOpenssl:
      return missingUnlessItRuns({"openssl", "version"}, "no openssl command");
    case Prerequisite::kTun: {
      // Opened for reading and writing, so a device node that exists but may not be used counts as
      // missing too, with errno giving the reason.
      const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (tun < 0) return std::string("no TUN device: /dev/net/tun: ") + std::strerror(errno);
      close(tun);
      return std::string();
    }
    case Prerequisite::kPing:
      return missingUnlessItRuns({"ping", "-V"}, "no ping command");
    case Prerequisite::kIperf3:
      return missingUnlessItRuns({"iperf3", "--version"}, "no iperf3 command");
  }
  // Reached only by a value outside the enumerators; it counts as missing.
  return "unknown prerequisite";
}

}  // namespace

std::string missingPrerequisite(Prerequisite prerequisite) {
  static std::mutex mutex;
  static std::map<Prerequisite, std::string> found;
  // Held during the probe as well, so threads asking at the same time wait for one result instead
  // of probing twice. A "missing" answer is kept too: installing the tool later does not change it
  // within this process.
  std::lock_guard<std::mutex> guard(mutex);
  auto known = found.find(prerequisite);
  if (known == found.end()) known = found.emplace(prerequisite, probeFor(prerequisite)).first;
  return known->second;
}

bool prerequisitesRequired() {
  const char* value = std::getenv("TACHYMARK_REQUIRE_PREREQUISITES");
  // Only the exact text "1" counts; unset, empty or "true" all leave missing prerequisites as
  // skips.
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace Quarn::Testing
