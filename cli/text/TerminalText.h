// Texts that servers send (server names, sponsors, the ISP name, the share URL,
// the operator message, error pages) reach the user's terminal; a terminal acts
// on control characters, so they are replaced before printing.
#pragma once

#include <string>

namespace Quarn::CLI {

// The text with every control character replaced by '?': C0 controls, DEL,
// the C1 controls U+0080 to U+009F, and every byte that is not part of a
// well-formed UTF-8 sequence (an 8-bit terminal reads a stray 0x9b as a control
// sequence). Line breaks and tabs stay when `keepLineBreaks` is true
// (multi-line log texts); a carriage return never does.
std::string terminalSafe(const std::string& text, bool keepLineBreaks = false);

}  // namespace Quarn::CLI
