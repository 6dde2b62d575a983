// The message framing that MD5 and SHA-256 share: 64-byte blocks handed to the
// hash's compression function as they fill, then a 0x80 byte, zeros, and the
// message's length in bits (modulo 2^64) in the last 8 bytes of the last block.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Quarn::CLI {

class MessageBlocks {
 public:
  static constexpr std::size_t kBlockSize = 64;
  enum class LengthOrder { LowByteFirst, HighByteFirst };

  // Appends bytes to the message; `compress` takes each block that fills.
  template <typename Compress>
  void append(const void* data, std::size_t size, Compress&& compress) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    totalBytes_ += size;
    if (buffered_ > 0) {
      const std::size_t take = std::min(size, kBlockSize - buffered_);
      std::memcpy(buffer_.data() + buffered_, bytes, take);
      buffered_ += take;
      bytes += take;
      size -= take;
      if (buffered_ < kBlockSize) return;
      compress(buffer_.data());
      buffered_ = 0;
    }
    for (; size >= kBlockSize; bytes += kBlockSize, size -= kBlockSize) compress(bytes);
    if (size > 0) {
      std::memcpy(buffer_.data(), bytes, size);
      buffered_ = size;
    }
  }

  // Appends the padding and the length, which ends the last block; the next
  // append starts a new, empty message.
  template <typename Compress>
  void finish(LengthOrder order, Compress&& compress) {
    const std::uint64_t bitLength = totalBytes_ * 8;
    std::uint8_t padding[kBlockSize + 8] = {0x80};
    const std::size_t padSize = (buffered_ < kBlockSize - 8) ? (kBlockSize - 8 - buffered_)
                                                             : (2 * kBlockSize - 8 - buffered_);
    for (int i = 0; i < 8; ++i) {
      const int shift = order == LengthOrder::LowByteFirst ? 8 * i : 56 - 8 * i;
      padding[padSize + i] = static_cast<std::uint8_t>(bitLength >> shift);
    }
    append(padding, padSize + 8, compress);
    buffered_ = 0;
    totalBytes_ = 0;
  }

 private:
  std::array<std::uint8_t, kBlockSize> buffer_{};
  std::size_t buffered_ = 0;      // bytes waiting in buffer_, below kBlockSize
  std::uint64_t totalBytes_ = 0;  // message length so far
};

}  // namespace Quarn::CLI
