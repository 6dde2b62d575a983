// The buffer of a bulk transfer and the size of each read or write into it, which
// grows while socket calls return quickly and shrinks when one takes longer than
// a progress interval.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace Quarn {

class TransferSize {
 public:
  static constexpr uint64_t kSmallest = 1480;    // lower clamp of blockSize and floor of the size
  static constexpr uint64_t kLargest = 1048576;  // upper clamp of blockSize

  // A growth factor as a fraction: 6/5 is 1.2, 11/10 is 1.1.
  struct Factor {
    uint64_t numerator;
    uint64_t denominator;
  };
  static constexpr Factor kShrink{5, 6};  // divided by 1.2

  // `blockSize` 0 keeps `defaultBuffer` and `initialSize`; any other value becomes the
  // buffer, clamped to kSmallest … kLargest, and caps the initial size.
  TransferSize(uint64_t blockSize, uint64_t defaultBuffer, uint64_t initialSize, Factor growth);

  // Bytes of the transfer buffer; also the cap of the call size.
  uint64_t buffer() const { return buffer_; }
  // Bytes to ask of the next read or write.
  uint64_t current() const { return current_; }

  // After a call that took `callMicros`: a call slower than `intervalMicros` divides the
  // size by 1.2, never below kSmallest (a size at or below it stays); any other call
  // grows it by the growth factor, never beyond the buffer. Results are rounded down.
  void adapt(int64_t callMicros, int64_t intervalMicros);

 private:
  uint64_t buffer_;
  uint64_t current_;
  Factor growth_;
};

// A zero-filled transfer buffer whose pages become resident only where bytes are
// written into it: a large calloc comes as fresh zero pages that nothing touches.
// Reads that discard their bytes (MSG_TRUNC) and short replies then cost no
// memory, however large the buffer, on every one of many connections.
class ZeroedBuffer {
 public:
  explicit ZeroedBuffer(size_t size = 0);

  uint8_t* data() { return bytes_.get(); }
  size_t size() const { return size_; }
  // Zeroes the first `length` bytes again (what a read wrote), so that the
  // whole buffer is zero once more.
  void clear(size_t length);

 private:
  struct Free {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
  };
  std::unique_ptr<uint8_t, Free> bytes_;
  size_t size_ = 0;
};

}  // namespace Quarn
