// SHA-256 (FIPS 180-4) for the machine identifiers. The program links no crypto
// library, so the digest is computed here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/digest/MessageBlocks.h"

namespace Quarn::CLI {

class Sha256 {
 public:
  static constexpr std::size_t kDigestSize = 32;
  static constexpr std::size_t kBlockSize = MessageBlocks::kBlockSize;
  using Digest = std::array<std::uint8_t, kDigestSize>;

  Sha256();

  // Appends bytes to the message; may be called any number of times with any sizes.
  void update(const void* data, std::size_t size);
  void update(const std::string& text) { update(text.data(), text.size()); }

  // Completes the message and returns its digest; the object then starts a new,
  // empty message.
  Digest finish();

 private:
  void reset();
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  MessageBlocks blocks_;
};

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(const std::string& text);

}  // namespace Quarn::CLI
