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
  // Windows of one pool for one thread, without the pool's lock: the bytes never
  // change once filled, and the offsets come from a generator of the cursor's own.
  // Valid as long as the pool.
  class Cursor {
   public:
    // As RandomBytePool::take. The cursor's thread.
    const uint8_t* take(size_t n);

   private:
    friend class RandomBytePool;
    Cursor(const RandomBytePool& pool, uint32_t seed) : pool_(&pool), generator_(seed) {}

    const RandomBytePool* pool_;
    std::mt19937 generator_;
  };

  // Fills `size` bytes, each in 1..255, from an MT19937 seeded with `seed`. The
  // pool is never refilled.
  RandomBytePool(size_t size, uint32_t seed, const std::shared_ptr<IThreadFactory>& threads);

  // A window of `n` pool bytes at a random offset, valid as long as the pool.
  // Windows are not consumed and may overlap. Null (and a log line) when `n` is 0
  // or larger than the pool. Any thread.
  const uint8_t* take(size_t n);
  // A copy of take(n); empty when take gives none.
  std::vector<uint8_t> takeCopy(size_t n);
  // A cursor seeded from the pool's generator. Any thread.
  Cursor cursor();

  size_t size() const { return bytes_.size(); }

 private:
  // Whether a window of `n` bytes can be given; logs why not.
  bool fits(size_t n) const;
  // The window of `n` bytes (fits(n) held) at an offset drawn from `generator`.
  const uint8_t* window(size_t n, std::mt19937& generator) const;

  std::mt19937 generator_;      // guarded by lock_
  std::vector<uint8_t> bytes_;  // written only by the constructor
  std::shared_ptr<ILock> lock_;
};

}  // namespace Quarn
