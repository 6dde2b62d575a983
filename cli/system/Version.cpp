/*
 * Builds the program's name, version and platform texts from compile-time settings and the running
 * kernel's uname fields. The longer texts are composed from the shorter ones, and printVersion
 * writes the composed results to standard output.
 */
#include "cli/system/Version.h"

#include <iostream>

#include <boost/format.hpp>

#include "cli/system/SystemInfo.h"
#include "tachymark/BuildSettings.h"

namespace Quarn::Tachymark {

std::string getProgramName() { return "tachymark"; }

std::string getAppType() { return "cli"; }

std::string getVersion() { return BuildSettings::kVersion; }

std::string getBuildVersion() { return BuildSettings::kBuild; }

std::string getFullVersion() { return getVersion() + "-" + getBuildVersion(); }

std::string getVersionWithCommit() {
  return (boost::format("%s (%s)") % getVersion() % BuildSettings::kCommit).str();
}

std::string getBuildPlatform(const std::string& systemName, const std::string& release,
                             const std::string& machine) {
  // With a target architecture of "x86_64", a machine "x86_64" ends the text as "x86_64", while
  // "i686" ends it as "x86_64/i686", which shows a build running on a different machine type.
  std::string text = systemName + "/" + BuildSettings::kTargetTriple + " " + release + " ";
  if (machine != BuildSettings::kTargetArch) text += std::string(BuildSettings::kTargetArch) + "/";
  return text + machine;
}

std::string getBuildPlatform() {
  std::string systemName, machine, release, version;
  // When uname fails the three fields go in empty, so the text still carries the target triple
  // from the build.
  if (!CLI::getUnameFields(systemName, machine, release, version))
    return getBuildPlatform("", "", "");
  return getBuildPlatform(systemName, release, machine);
}

void printVersion() {
  std::cout << "Tachymark by Quarn " << getVersionWithCommit() << " " << getBuildPlatform()
            << std::endl;
  std::cout << std::endl;
  std::cout << "The official command line client for testing the speed and performance"
            << std::endl;
  std::cout << "of your internet connection." << std::endl;
}

}  // namespace Quarn::Tachymark
