// A fixed pool of random non-zero bytes, handed out as windows at random offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "platform/Threading.h"

namespace Quarn {

class RandomBytePool {
 public:
  // Fills `size` bytes, each in 1..255, from an MT19937 seeded with `seed`. The
  // pool is never refilled.
  RandomBytePool(size_t size, uint32_t seed, const std::shared_ptr<IThreadFactory>& threads);

  // A window of `n` pool bytes at a random offset, valid as long as the pool.
  // Windows are not consumed and may overlap. Null (and a log line) when `n` is 0
  // or larger than the pool. Any thread.
  const uint8_t* take(size_t n);
  // A copy of take(n); empty when take gives none.
  std::vector<uint8_t> takeCopy(size_t n);

  size_t size() const { return bytes_.size(); }

 private:
  std::mt19937 generator_;      // guarded by lock_
  std::vector<uint8_t> bytes_;  // written only by the constructor
  std::shared_ptr<ILock> lock_;
};

}  // namespace Quarn
