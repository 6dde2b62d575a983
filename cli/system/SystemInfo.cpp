/*
 * Collects facts about the local machine through the platform layer and shapes them into text for
 * reports, settings and identifiers. Thin functions ask the system, while configDirectoryFor and
 * hardwareId apply their rules to values handed in and so work on any input. getConfigDirectory
 * joins the two kinds by passing HOME and the user database lookup to configDirectoryFor.
 */
#include "cli/system/SystemInfo.h"

#include <cstdint>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>

#include "cli/digest/Sha256.h"
#include "platform/Socket.h"
#include "platform/SystemCommand.h"
#include "platform/UserEnvironment.h"
#include "tachymark/BuildSettings.h"

namespace Quarn::CLI {
namespace {

// The discard service: any port serves, since the socket only picks a route.
constexpr std::uint16_t kDeviceRoutePort = 9;

}  // namespace

std::string getHostName() { return Quarn::hostName(); }

bool getUnameFields(std::string& systemName, std::string& machine, std::string& release,
                    std::string& version) {
  KernelNames names;
  if (!Quarn::readKernelNames(names)) return false;
  systemName = names.systemName;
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
  return (boost::format("%s %s %s %s") % systemName % release % version % machine).str();
}

std::string readCommandOutput(const std::vector<std::string>& argv) {
  std::string output = Quarn::runCommand(argv);
  boost::algorithm::trim(output);
  return output;
}

std::optional<std::string> configDirectoryFor(
    const char* home, const std::function<std::optional<std::string>()>& userDatabaseHome) {
  std::optional<std::string> base;
  // An empty HOME counts as unset: joining the suffix to an empty path would give the relative
  // ".config/quarn" and tie the settings to the working directory.
  if (home != nullptr && home[0] != '\0') {
    base = std::string(home);
  } else if (userDatabaseHome) {
    base = userDatabaseHome();
  }
  if (!base || base->empty()) return std::nullopt;
  return (boost::filesystem::path(*base) / ".config" / "quarn").string();
}

std::optional<std::string> getUserDatabaseHome() { return Quarn::userDatabaseHome(); }

std::optional<std::string> getConfigDirectory() {
  return configDirectoryFor(Quarn::homeVariable(), getUserDatabaseHome);
}

// Each byte of the first text is the running XOR of the digest characters and text bytes up to its
// position. For "abc" the digest starts with "ba7", which gives 0x62^0x61 = 0x03, then
// 0x03^0x61^0x62 = 0x00, then 0x00^0x37^0x63 = 0x54. The result can hold zero and unprintable
// bytes, so it needs its length kept and an encoding before it enters a text format. An empty text
// gives an empty first part.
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

bool isStdinTerminal() { return isTerminal(StandardStream::kInput); }
bool isStdoutTerminal() { return isTerminal(StandardStream::kOutput); }
bool isStderrTerminal() { return isTerminal(StandardStream::kError); }

bool isInteractive() { return isStdinTerminal() || isStdoutTerminal() || isStderrTerminal(); }

}  // namespace Quarn::CLI
