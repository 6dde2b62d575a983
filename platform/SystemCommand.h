// What the system says about the machine: its names, and the output of a
// program run for them. Implemented in posix/; callable from any thread.
#pragma once

#include <string>
#include <vector>

namespace Quarn {

// The host name; an empty text when the system gives none.
std::string hostName();

// The kernel's identification fields.
struct KernelNames {
  std::string systemName;  // e.g. "Linux"
  std::string machine;     // e.g. "x86_64"
  std::string release;
  std::string version;
};

// Fills `names` from the kernel; false, with `names` unchanged, when it refuses.
bool readKernelNames(KernelNames& names);

// Runs argv[0], which must be an absolute path (no shell and no PATH search),
// with the other entries as its arguments, waits for it and returns its standard
// output as it came. An empty text when the program cannot be started.
std::string runCommand(const std::vector<std::string>& argv);

}  // namespace Quarn
