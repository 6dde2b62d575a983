/*
 * Works out how many bytes a transfer should ask of its next socket call from how long the last
 * one took, and supplies zero-filled memory for such calls.
 */
#include "engine/stages/TransferSize.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Quarn {

// current_ is computed from buffer_, so buffer_ must stay declared first. A blockSize of 1000
// gives a buffer of 1480 and cuts an initial size of 4096 to 1480.
TransferSize::TransferSize(uint64_t blockSize, uint64_t defaultBuffer, uint64_t initialSize,
                           Factor growth)
    : buffer_(blockSize == 0 ? defaultBuffer : std::clamp(blockSize, kSmallest, kLargest)),
      current_(blockSize == 0 ? initialSize : std::min(initialSize, buffer_)),
      growth_(growth) {}

void TransferSize::adapt(int64_t callMicros, int64_t intervalMicros) {
  // Integer fractions round down exactly where a double factor may land just below
  // a whole number (6000 / 1.2 must give 5000, not 4999).
  if (callMicros > intervalMicros) {
    if (current_ > kSmallest) {
      current_ = std::max(current_ * kShrink.numerator / kShrink.denominator, kSmallest);
    }
  } else if (current_ < buffer_) {
    current_ = std::min(current_ * growth_.numerator / growth_.denominator, buffer_);
  }
}

// calloc may return null for zero bytes; asking for one keeps null a sign of failure alone.
ZeroedBuffer::ZeroedBuffer(size_t size)
    : bytes_(static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1))), size_(size) {
  if (!bytes_) throw std::bad_alloc();
}

void ZeroedBuffer::clear(size_t length) { std::memset(bytes_.get(), 0, std::min(length, size_)); }

}  // namespace Quarn
