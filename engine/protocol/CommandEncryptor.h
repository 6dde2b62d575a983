// The codec of the line protocol: every command written to a test server and every
// reply read back passes through one. It sends plain text, letter-rotated text, or
// AES-256-CTR ciphertext with a per-command IV and random pad, escaped so that the
// line keeps exactly one line feed.
//
// The key is derived from the first IV and a mask shared with the test servers:
// this is obfuscation the servers expect, not confidentiality.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/protocol/AESEncryptor.h"
#include "engine/protocol/RandomBytePool.h"
#include "platform/Threading.h"

namespace Quarn {

class CommandEncryptor {
 public:
  static constexpr size_t kPoolSize = 1024;
  static constexpr size_t kIvSize = 16;
  static constexpr size_t kKeySize = 32;
  static constexpr int kMaxPad = 20;
  // Separates the command from its pad inside the ciphertext, and starts an escape on the wire.
  static constexpr uint8_t kMarker = 0xEF;

  // `encryptor` may be empty (AES then stays off whatever the flag says).
  CommandEncryptor(std::shared_ptr<IEncryptor> encryptor, std::shared_ptr<IThreadFactory> threads,
                   uint32_t seed);
  // The same with a key mask other than the build's (32 bytes; any other size
  // keeps the build's): the test server takes its mask from its command line.
  CommandEncryptor(std::shared_ptr<IEncryptor> encryptor, std::shared_ptr<IThreadFactory> threads,
                   uint32_t seed, std::vector<uint8_t> keyMask);

  // Sets both modes; called before the codec is shared.
  void configure(bool aesEnabled, uint8_t rotationShift);

  bool isAesEnabled() const;
  void setAesEnabled(bool enabled);
  uint8_t getRotationShift() const;
  void setRotationShift(uint8_t shift);
  void setEncryptor(std::shared_ptr<IEncryptor> encryptor);
  std::shared_ptr<IEncryptor> getEncryptor() const;

  // 16 bytes from the pool.
  std::vector<uint8_t> randomIv();
  // The codec's key: derived from `iv` and the key mask on the first call, then
  // kept for the codec's lifetime whatever IV later calls give. Empty (and nothing
  // derived) when `iv` is empty. Never log the result.
  std::vector<uint8_t> getKey(const std::vector<uint8_t>& iv);
  // Drops the key, so that the next IV the codec uses or reads derives a new one.
  // For a stage that opens a new connection: a server derives each connection's
  // key from that connection's first IV. Stage thread, between connections.
  void forgetKey();

  // The bytes to write for one command (which normally ends in '\n'). With AES:
  // escape(IV ‖ CTR(command without '\n' ‖ [0xEF ‖ 1..20 pad bytes])), whose
  // escaping supplies the final '\n'; `framed` false leaves out the escaping.
  // Otherwise the command with its letters rotated. Any thread.
  std::vector<uint8_t> encode(const uint8_t* command, size_t length, bool framed = true);
  std::vector<uint8_t> encode(const std::string& command, bool framed = true);

  // The text of one received line. With AES: unescaped (unless `unescape` is
  // false), IV read, decrypted and cut at the first 0xEF; empty when fewer than 16
  // bytes remain. Otherwise the letters rotated back. Any thread.
  std::string decode(const uint8_t* data, size_t length, bool unescape = true);
  std::string decode(const std::string& data, bool unescape = true);

  // Writes each of 0x00, 0x0A, 0x0D, 0x16 and 0xEF as 0xEF, byte + 1, then appends '\n'.
  static std::vector<uint8_t> escape(const uint8_t* data, size_t length);
  // Undoes escape in place: drops the final '\n' and turns each 0xEF x into x - 1.
  // A 0xEF with nothing after it is dropped.
  static void unescape(std::vector<uint8_t>& bytes);

 private:
  struct Modes {
    bool aes;
    uint8_t shift;
    std::shared_ptr<IEncryptor> encryptor;
  };
  Modes modes() const;
  int drawPadLength();

  RandomBytePool pool_;
  std::vector<uint8_t> keyMask_;  // empty: the build's mask; fixed at construction
  std::shared_ptr<ILock> stateLock_;
  std::vector<uint8_t> key_;               // guarded by stateLock_
  std::shared_ptr<IEncryptor> encryptor_;  // guarded by stateLock_
  std::mt19937 padRandom_;                 // guarded by stateLock_
  bool aesEnabled_ = false;                // guarded by stateLock_
  uint8_t rotationShift_ = 0;              // guarded by stateLock_
};

}  // namespace Quarn
