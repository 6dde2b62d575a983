/*
 * Filters text for display by walking it once, byte by byte for ASCII and sequence by sequence for
 * UTF-8, and copying or replacing each piece. The output is never longer than the input.
 */
#include "cli/text/TerminalText.h"

#include <cstdint>

namespace Quarn::CLI {
namespace {

// The length of the well-formed UTF-8 sequence at `i` (2 to 4) with its code
// point, or 0 when the bytes there form none (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
std::size_t utf8Sequence(const std::string& text, std::size_t i, uint32_t& codePoint) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length;
  uint32_t minimum;
  // 0xc0 and 0xc1 could only start overlong forms of ASCII, and leads from 0xf5 up only code
  // points above U+10FFFF, so neither is accepted as a lead.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    minimum = 0x80;
    codePoint = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    minimum = 0x800;
    codePoint = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    minimum = 0x10000;
    codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
    codePoint = (codePoint << 6) | (next & 0x3f);
  }
  if (codePoint < minimum || codePoint > 0x10ffff) return 0;
  if (codePoint >= 0xd800 && codePoint <= 0xdfff) return 0;
  return length;
}

}  // namespace

std::string terminalSafe(const std::string& text, bool keepLineBreaks) {
  std::string safe;
  safe.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const bool lineBreak = byte == '\n' || byte == '\t';
      const bool control = byte < 0x20 || byte == 0x7f;
      safe += (control && !(lineBreak && keepLineBreaks)) ? '?' : text[i];
      ++i;
      continue;
    }
    uint32_t codePoint = 0;
    const std::size_t length = utf8Sequence(text, i, codePoint);
    if (length == 0) {
      safe += '?';
      // Only one byte is skipped, so a good character right after a broken sequence survives: e2
      // 41 becomes "?A".
      ++i;
    } else if (codePoint <= 0x9f) {
      // A C1 control takes two bytes in UTF-8, such as c2 9b, and becomes a single '?'.
      safe += '?';
      i += length;
    } else {
      safe.append(text, i, length);
      i += length;
    }
  }
  return safe;
}

}  // namespace Quarn::CLI
