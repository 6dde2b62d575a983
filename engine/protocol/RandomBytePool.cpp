/*
 * Fills a buffer of non-zero bytes once from a seeded generator, then serves pointers into it at
 * random offsets, so callers get varied data without generating any. After construction only the
 * generator changes, so the pool's own draws take the lock while a cursor draws from its private
 * one.
 */
#include "engine/protocol/RandomBytePool.h"

#include "platform/Logger.h"

namespace Quarn {
namespace {

// One generator output divided by this is 0..255: 0xFFFFFFFF / 0x01010101 = 255.
constexpr uint32_t kByteDivisor = 16843009u;

}  // namespace

RandomBytePool::RandomBytePool(size_t size, uint32_t seed,
                               const std::shared_ptr<IThreadFactory>& threads)
    : generator_(seed), bytes_(size), lock_(threads ? threads->createLock() : nullptr) {
  ScopedLock guard(lock_);
  for (auto& byte : bytes_) {
    // 0xFFFFFFFF is the only output that divides to 255 and is drawn again. Each of 0..254 then
    // stands for exactly 16843009 outputs, so adding one gives an even spread over 1..255.
    uint32_t value;
    do {
      value = static_cast<uint32_t>(generator_()) / kByteDivisor;
    } while (value == 255);
    byte = static_cast<uint8_t>(value + 1);
  }
}

bool RandomBytePool::fits(size_t n) const {
  if (n == 0) {
    writeLog(LogInfo, __LINE__, "Unprocessable request for 0 bytes from buffer");
    return false;
  }
  if (n > bytes_.size()) {
    writeLog(LogWarning, __LINE__,
             "Buffer is too small to fulfill request - requested %zu, have %zu", n, bytes_.size());
    return false;
  }
  return true;
}

const uint8_t* RandomBytePool::window(size_t n, std::mt19937& generator) const {
  // Both bounds are inclusive: 10 bytes and n = 4 give offsets 0..6, the last window ending at the
  // pool's end. The subtraction would wrap for a larger n, hence fits() first.
  const size_t offset = std::uniform_int_distribution<size_t>(0, bytes_.size() - n)(generator);
  return bytes_.data() + offset;
}

const uint8_t* RandomBytePool::take(size_t n) {
  if (!fits(n)) return nullptr;
  ScopedLock guard(lock_);
  return window(n, generator_);
}

RandomBytePool::Cursor RandomBytePool::cursor() {
  ScopedLock guard(lock_);
  return Cursor(*this, static_cast<uint32_t>(generator_()));
}

const uint8_t* RandomBytePool::Cursor::take(size_t n) {
  if (!pool_->fits(n)) return nullptr;
  return pool_->window(n, generator_);
}

std::vector<uint8_t> RandomBytePool::takeCopy(size_t n) {
  const uint8_t* window = take(n);
  if (!window) return {};
  return std::vector<uint8_t>(window, window + n);
}

}  // namespace Quarn
