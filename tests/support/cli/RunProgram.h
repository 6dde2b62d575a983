// Runs the built tachymark program in a child process inside a private user and
// network namespace made by "unshare -rn" (so nothing it does can leave the
// machine), with "tachymark" as its first word, and collects its status and
// both output streams. Tests that use it require Prerequisite::kUserNamespace
// first (support/platform/Prerequisites.h): where unshare cannot make the
// namespaces, it ends with its own status 1 and message.
#pragma once

#include <string>
#include <vector>

namespace Quarn::Testing {

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// A child that cannot start unshare ends with this status.
constexpr int kNamespaceFailure = 199;

// The program's first word is the name of the file `path` names ("tachymark"
// for the built and for the installed program).
ProgramResult runProgram(const std::vector<std::string>& arguments,
                         const char* path = TACHYMARK_BINARY_PATH);

}  // namespace Quarn::Testing
