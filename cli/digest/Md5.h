// MD5 (RFC 1321) for the check value the result service expects with an upload.
// Not used for anything that needs collision resistance.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/digest/MessageBlocks.h"

namespace Quarn::CLI {

class Md5 {
 public:
  static constexpr std::size_t kDigestSize = 16;
  static constexpr std::size_t kBlockSize = MessageBlocks::kBlockSize;
  using Digest = std::array<std::uint8_t, kDigestSize>;

  Md5();

  // Appends bytes to the message; may be called any number of times with any sizes.
  void update(const void* data, std::size_t size);
  void update(const std::string& text) { update(text.data(), text.size()); }

  // Completes the message and returns its digest; the object then starts a new,
  // empty message.
  Digest finish();

 private:
  void reset();
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 4> state_;
  MessageBlocks blocks_;
};

// MD5 of the text's bytes as 32 lower-case hexadecimal digits.
std::string md5Hex(const std::string& text);

}  // namespace Quarn::CLI
