// The buffer of a bulk transfer and the size of each read or write into it, which
// grows while socket calls return quickly and shrinks when one takes longer than
// a progress interval.
#pragma once

#include <cstdint>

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

}  // namespace Quarn
