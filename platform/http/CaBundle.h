// Finding a certificate-authority bundle when libcurl cannot load its own.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace Quarn::Http {

// The usual bundle locations of Linux distributions and BSDs, in search order.
const std::vector<std::string>& defaultCaBundlePaths();

// The first candidate that is a regular file and opens for reading, or the
// empty text. When none does: a warning through the engine logger (when one
// is installed) and, for every candidate, "<path> - NOT FOUND" on `report`
// (under the output lock). Called from request threads.
std::string findCaBundle(const std::vector<std::string>& candidates, std::ostream& report);

// findCaBundle over defaultCaBundlePaths(), reporting on standard error.
std::string findCaBundle();

// How a request looks for a bundle after a certificate-file failure; tests
// replace it to see whether a search happens.
using CaBundleFinder = std::function<std::string()>;

}  // namespace Quarn::Http
