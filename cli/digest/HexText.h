// Lower-case hexadecimal text of a byte sequence, as the digests are sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Quarn::CLI {

// Each byte as two lower-case hexadecimal digits, in order.
inline std::string toLowerHex(const std::uint8_t* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace Quarn::CLI
