// What the program reports about the machine it runs on: names, kernel
// identification, the settings directory, terminal tests and the identifiers
// derived from the host name and the route's MAC address. No state: every call
// asks the system anew. Callable from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Quarn {
class ISocketFactory;
}

namespace Quarn::CLI {

// The host name; an empty text when gethostname fails.
std::string getHostName();

// The kernel's sysname, machine, release and version fields. Returns false when
// uname fails; the four texts are set only on success.
bool getUnameFields(std::string& systemName, std::string& machine, std::string& release,
                    std::string& version);

// "<system name> <release> <version> <machine>" as the configuration service
// expects it; when uname fails, the output of the uname program instead.
std::string getPlatformText();

// The uname program's command line that getPlatformText falls back to.
std::vector<std::string> unameCommand();

// Runs argv[0] (an absolute path, no shell and no PATH search) with the other
// entries as its arguments, and returns its standard output with white space
// trimmed at both ends. An empty text when the program cannot be started.
std::string readCommandOutput(const std::vector<std::string>& argv);

// The settings directory "<home>/.config/quarn", where home is HOME or, when
// HOME is unset or empty, the user database's home of the effective user.
// Empty when neither gives one: settings then live in memory for the run.
std::optional<std::string> getConfigDirectory();
// The same rule over given sources: `home` is HOME's value (null when unset);
// `userDatabaseHome` is asked only when HOME gives nothing.
std::optional<std::string> configDirectoryFor(
    const char* home, const std::function<std::optional<std::string>()>& userDatabaseHome);
// The effective user's home directory from the user database; empty when the
// user has no entry or the entry has no directory.
std::optional<std::string> getUserDatabaseHome();

// The hardware identifier pair of a text (the host name): first is a byte string
// as long as the text, second the text's SHA-256 in hexadecimal.
std::pair<std::string, std::string> hardwareId(const std::string& text);

// The device identifier: SHA-256 in hexadecimal of the MAC address text of the
// interface whose route leads to the maker's web host (port 9). Resolves the host
// and connects a UDP socket, sending nothing; when the host does not resolve, the
// digest of the empty text.
std::string getDeviceId(ISocketFactory& socketFactory);

// Whether descriptor 0, 1 or 2 is a terminal.
bool isStdinTerminal();
bool isStdoutTerminal();
bool isStderrTerminal();
// True when any of the three standard descriptors is a terminal.
bool isInteractive();

}  // namespace Quarn::CLI
