/*
 * Fills a buffer once from a seeded generator and then serves requests as pointers into it, so no
 * bytes are generated or copied per take. The generator fills the pool first and afterwards picks
 * window offsets. takeCopy builds on take for callers that need bytes of their own.
 */
#include "engine/RandomBytePool.h"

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
    uint32_t value;
    do {
      // Only 0xFFFFFFFF gives 255; it is drawn again because adding 1 would wrap to 0.
      value = static_cast<uint32_t>(generator_()) / kByteDivisor;
    } while (value == 255);
    byte = static_cast<uint8_t>(value + 1);
  }
}

const uint8_t* RandomBytePool::take(size_t n) {
  if (n == 0) {
    writeLog(LogInfo, __LINE__, "Unprocessable request for 0 bytes from buffer");
    return nullptr;
  }
  if (n > bytes_.size()) {
    writeLog(LogWarning, __LINE__,
             "Buffer is too small to fulfill request - requested %zu, have %zu", n, bytes_.size());
    return nullptr;
  }
  size_t offset;
  {
    ScopedLock guard(lock_);
    // Both bounds are inclusive: 10 pool bytes and n = 4 allow offsets 0 to 6.
    offset = std::uniform_int_distribution<size_t>(0, bytes_.size() - n)(generator_);
  }
  return bytes_.data() + offset;
}

std::vector<uint8_t> RandomBytePool::takeCopy(size_t n) {
  const uint8_t* window = take(n);
  if (!window) return {};
  return std::vector<uint8_t>(window, window + n);
}

}  // namespace Quarn
