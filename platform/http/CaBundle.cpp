/*
 * Searches a list of paths in order for a readable certificate bundle, and reports the whole list
 * when none fits.
 */
#include "platform/http/CaBundle.h"

#include <fstream>
#include <iostream>
#include <memory>

#include <boost/filesystem.hpp>

#include "platform/Logger.h"
#include "platform/Process.h"

namespace Quarn::Http {

const std::vector<std::string>& defaultCaBundlePaths() {
  static const std::vector<std::string> paths = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/usr/share/ssl/certs/ca-bundle.crt",
      "/usr/local/share/certs/ca-root-nss.crt",
      "/etc/ssl/cert.pem",
  };
  return paths;
}

namespace {

// The error code overload keeps an unreachable path from throwing, so the search goes on to the
// next candidate.
bool isReadableFile(const std::string& path) {
  boost::system::error_code error;
  // A directory opens as a stream too, but is no bundle.
  if (!boost::filesystem::is_regular_file(path, error) || error) return false;
  std::ifstream stream(path);
  return stream.good();
}

}  // namespace

std::string findCaBundle(const std::vector<std::string>& candidates, std::ostream& report) {
  for (const auto& path : candidates) {
    if (isReadableFile(path)) return path;
  }
  writeLog(LogWarning, __LINE__,
           "unable to find CA certificates bundle; searched the following paths:");
  std::shared_ptr<ILock> outputLock = getOutputLock();
  // Optional, because a ScopedLock made on a null lock would log warnings of its own. It is held
  // until the function returns, so the list is not interleaved with output written under the same
  // lock.
  std::unique_ptr<ScopedLock> guard;
  if (outputLock) guard = std::make_unique<ScopedLock>(outputLock);
  for (const auto& path : candidates) report << path << " - NOT FOUND\n";
  report.flush();
  return std::string();
}

std::string findCaBundle() { return findCaBundle(defaultCaBundlePaths(), std::cerr); }

}  // namespace Quarn::Http
