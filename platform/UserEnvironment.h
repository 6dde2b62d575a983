// The user the process runs for and the streams it was started with.
// Implemented in posix/; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Quarn {

// The value of HOME; null when it is not set.
const char* homeVariable();

// The effective user's home directory from the user database; empty when the
// user has no entry or the entry has no directory.
std::optional<std::string> userDatabaseHome();

// The effective user's numeric id.
uint32_t effectiveUserId();

enum class StandardStream { kInput, kOutput, kError };

// Whether the process's standard stream is a terminal.
bool isTerminal(StandardStream stream);

}  // namespace Quarn
