// Shared by the digest tests: a deterministic byte pattern and, when the build
// found OpenSSL, its digests as the reference to compare with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(TACHYMARK_HAVE_OPENSSL)
#include <openssl/evp.h>
#endif

#include "cli/digest/HexText.h"

namespace Quarn::CLI::testing {

// Bytes of every value, NUL and high bytes included, differing per length.
inline std::string bytePattern(std::size_t length) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    text[i] = static_cast<char>((i * 131 + length * 7 + 1) & 0xff);
  }
  return text;
}

// Lengths around the 64-byte block and the 8-byte length field: the padding
// fits in the last block up to 55 bytes and needs one more from 56 on.
inline std::vector<std::size_t> boundaryLengths() {
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 200; ++length) lengths.push_back(length);
  for (std::size_t length : {247, 248, 255, 256, 257, 1000, 4095, 4096, 4097, 65536 + 55}) {
    lengths.push_back(length);
  }
  return lengths;
}

#if defined(TACHYMARK_HAVE_OPENSSL)
inline std::string referenceDigestHex(const EVP_MD* algorithm, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, algorithm, nullptr) != 1) return "";
  return toLowerHex(digest, size);
}
#endif

}  // namespace Quarn::CLI::testing
