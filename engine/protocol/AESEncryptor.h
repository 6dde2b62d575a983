// AES-256 in counter mode: the cipher of the command line codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quarn {

class IEncryptor {
 public:
  virtual ~IEncryptor() = default;

  // Encrypts (or, in counter mode, decrypts) `length` bytes at `data` with a
  // 32-byte key and a 16-byte IV. On return `length` holds the size of the result:
  // the input size, or 0 when the key or IV has the wrong size (no cipher runs
  // then). Safe to call from any thread.
  virtual std::vector<uint8_t> encrypt(const uint8_t* data, size_t& length,
                                       const std::vector<uint8_t>& iv,
                                       const std::vector<uint8_t>& key) = 0;

  // As encrypt, returning the result as text (empty on a wrong key or IV size).
  virtual std::string encryptToText(const uint8_t* data, size_t length,
                                    const std::vector<uint8_t>& iv,
                                    const std::vector<uint8_t>& key) = 0;
};

// Stateless: every call builds its own key schedule and counter on the stack, so
// one object serves every codec and thread.
class AESEncryptor : public IEncryptor {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kIvSize = 16;
  static constexpr size_t kBlockSize = 16;

  // IEncryptor
  std::vector<uint8_t> encrypt(const uint8_t* data, size_t& length, const std::vector<uint8_t>& iv,
                               const std::vector<uint8_t>& key) override;
  std::string encryptToText(const uint8_t* data, size_t length, const std::vector<uint8_t>& iv,
                            const std::vector<uint8_t>& key) override;
};

}  // namespace Quarn
