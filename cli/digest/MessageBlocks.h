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
    m_totalBytes += size;
    if (m_buffered > 0) {
      const std::size_t take = std::min(size, kBlockSize - m_buffered);
      std::memcpy(m_buffer.data() + m_buffered, bytes, take);
      m_buffered += take;
      bytes += take;
      size -= take;
      if (m_buffered < kBlockSize) return;
      compress(m_buffer.data());
      m_buffered = 0;
    }
    for (; size >= kBlockSize; bytes += kBlockSize, size -= kBlockSize) compress(bytes);
    if (size > 0) {
      std::memcpy(m_buffer.data(), bytes, size);
      m_buffered = size;
    }
  }

  // Appends the padding and the length, which ends the last block; the next
  // append starts a new, empty message.
  template <typename Compress>
  void finish(LengthOrder order, Compress&& compress) {
    const std::uint64_t bitLength = m_totalBytes * 8;
    std::uint8_t padding[kBlockSize + 8] = {0x80};
    const std::size_t padSize = (m_buffered < kBlockSize - 8) ? (kBlockSize - 8 - m_buffered)
                                                              : (2 * kBlockSize - 8 - m_buffered);
    for (int i = 0; i < 8; ++i) {
      const int shift = order == LengthOrder::LowByteFirst ? 8 * i : 56 - 8 * i;
      padding[padSize + i] = static_cast<std::uint8_t>(bitLength >> shift);
    }
    append(padding, padSize + 8, compress);
    m_buffered = 0;
    m_totalBytes = 0;
  }

 private:
  std::array<std::uint8_t, kBlockSize> m_buffer{};
  std::size_t m_buffered = 0;      // bytes waiting in m_buffer, below kBlockSize
  std::uint64_t m_totalBytes = 0;  // message length so far
};

}  // namespace Quarn::CLI
