// Runs the built tachymark program in a child process inside a private user and
// network namespace (so nothing it does can leave the machine), with "tachymark"
// as its first word, and collects its status and both output streams.
#pragma once

#include <string>
#include <vector>

namespace Quarn::Testing {

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// A child that cannot enter its namespaces ends with this status before exec.
constexpr int kNamespaceFailure = 199;

ProgramResult runProgram(const std::vector<std::string>& arguments,
                         const char* path = TACHYMARK_BINARY_PATH);

}  // namespace Quarn::Testing
