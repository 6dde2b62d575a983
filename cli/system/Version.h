// The program's identity texts and version banner.
#pragma once

#include <string>

namespace Quarn::Tachymark {

std::string getProgramName();  // "tachymark"
std::string getAppType();      // "cli"
std::string getVersion();
std::string getBuildVersion();
std::string getFullVersion();        // version "-" build
std::string getVersionWithCommit();  // "version (commit)"
// System name, "/<triple> ", release, " ", then the machine name, prefixed
// with "<arch>/" unless the machine is the target architecture.
std::string getBuildPlatform(const std::string& systemName, const std::string& release,
                             const std::string& machine);
std::string getBuildPlatform();  // from uname

void printVersion();

}  // namespace Quarn::Tachymark
