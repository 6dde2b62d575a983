// The usage text the program must print for -h, from tests/data/usage.txt. The
// file names the version as @VERSION@, so that the version is written only in
// the top CMakeLists.txt; the text returned carries the build's version.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "tachymark/BuildSettings.h"

namespace Quarn::Testing {

inline const std::string& goldenUsage() {
  static const std::string text = [] {
    std::ifstream in(std::string(TACHYMARK_TEST_DATA_DIR) + "/usage.txt", std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    std::string usage = content.str();
    const std::string placeholder = "@VERSION@";
    const size_t at = usage.find(placeholder);
    if (at != std::string::npos) usage.replace(at, placeholder.size(), BuildSettings::kVersion);
    return usage;
  }();
  return text;
}

}  // namespace Quarn::Testing
