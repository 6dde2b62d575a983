/*
 * Checks an AES-256 counter-mode encryptor against known answers, against its own bare block
 * cipher for the counter step, and against OpenSSL. Most checks go through one helper that builds
 * a fresh encryptor per call, so a result depends only on input, IV and key. Counter mode XORs a
 * keystream onto the input, which is why the same call also decrypts and why zeros as input lay
 * the keystream bare.
 */
#include "engine/protocol/AESEncryptor.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace Quarn {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "00ff" gives {0x00, 0xff}. The bound i + 1 < size cannot underflow
// on an empty string and leaves an odd last digit unread.
Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes run(const Bytes& input, const Bytes& iv, const Bytes& key) {
  AESEncryptor aes;
  // The encryptor takes the length by reference and may change it, so the check after the call
  // ties the reported length to the bytes returned.
  size_t length = input.size();
  Bytes out = aes.encrypt(input.data(), length, iv, key);
  EXPECT_EQ(length, out.size());
  return out;
}

// The first keystream block of a call is the cipher of the IV itself, so encrypting
// zeros with the plaintext block as IV yields the block cipher's output.
Bytes blockCipher(const Bytes& block, const Bytes& key) { return run(Bytes(16, 0), block, key); }

TEST(AESEncryptorTest, BlockCipherMatchesTheStandardExample) {
  EXPECT_EQ(blockCipher(hex("00112233445566778899aabbccddeeff"),
                        hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")),
            hex("8ea2b7ca516745bfeafc49904b496089"));
}

TEST(AESEncryptorTest, CounterModeMatchesTheStandardVectors) {
  const Bytes key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const Bytes plain =
      hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const Bytes cipher =
      hex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
          "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
  EXPECT_EQ(run(plain, iv, key), cipher);
  EXPECT_EQ(run(cipher, iv, key), plain);

  // A partial last block uses only the keystream bytes it needs.
  const Bytes head(plain.begin(), plain.begin() + 37);
  EXPECT_EQ(run(head, iv, key), Bytes(cipher.begin(), cipher.begin() + 37));

  AESEncryptor aes;
  const std::string text = aes.encryptToText(cipher.data(), cipher.size(), iv, key);
  EXPECT_EQ(Bytes(text.begin(), text.end()), plain);
}

TEST(AESEncryptorTest, CounterCarriesAndWraps) {
  const Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  struct Case {
    const char* iv;
    const char* next;
  };
  // Each next value is iv plus one as a 128-bit big-endian number. In the first row the carry runs
  // through fifteen ff bytes and turns 00 into 01; in the second it falls off the top and the
  // counter restarts at zero.
  const Case cases[] = {
      {"00ffffffffffffffffffffffffffffff", "01000000000000000000000000000000"},
      {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
      {"000000000000000000000000000000ff", "00000000000000000000000000000100"},
      {"0000000000000000ffffffffffffffff", "00000000000000010000000000000000"},
      {"000000000000000000000000000000fe", "000000000000000000000000000000ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iv);
    // Two zero blocks return two keystream blocks; bytes 16 to 31 come from the incremented
    // counter and must equal the cipher of next.
    const Bytes stream = run(Bytes(32, 0), hex(c.iv), key);
    EXPECT_EQ(Bytes(stream.begin() + 16, stream.end()), blockCipher(hex(c.next), key));
  }
}

TEST(AESEncryptorTest, SecondPassRestoresTheInputForEveryShortLength) {
  std::mt19937 random(7);
  Bytes key(32), iv(16);
  for (auto& b : key) b = static_cast<uint8_t>(random());
  for (auto& b : iv) b = static_cast<uint8_t>(random());
  for (size_t length = 0; length <= 40; ++length) {
    Bytes input(length);
    for (auto& b : input) b = static_cast<uint8_t>(random());
    const Bytes once = run(input, iv, key);
    ASSERT_EQ(once.size(), length);
    // A short input can come out unchanged by chance: one byte does so when its keystream byte is
    // zero, about once in 256.
    if (length >= 4) {
      EXPECT_NE(once, input);
    }
    EXPECT_EQ(run(once, iv, key), input) << "length " << length;
  }
}

TEST(AESEncryptorTest, WrongKeyOrIvSizeRunsNoCipher) {
  AESEncryptor aes;
  const Bytes data(20, 0x41);
  struct Case {
    size_t keySize;
    size_t ivSize;
  };
  // Each row has one wrong size. A 16-byte key would suit AES-128 but is refused here too.
  const Case cases[] = {{0, 16}, {31, 16}, {33, 16}, {16, 16}, {32, 0}, {32, 15}, {32, 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.keySize << " iv " << c.ivSize);
    // Set again for each row because a refused call leaves it at 0.
    size_t length = data.size();
    EXPECT_TRUE(aes.encrypt(data.data(), length, Bytes(c.ivSize, 1), Bytes(c.keySize, 2)).empty());
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(aes.encryptToText(data.data(), data.size(), Bytes(c.ivSize, 1), Bytes(c.keySize, 2))
                    .empty());
  }
}

TEST(AESEncryptorTest, ZeroLengthGivesAnEmptyResult) {
  AESEncryptor aes;
  size_t length = 0;
  EXPECT_TRUE(aes.encrypt(nullptr, length, Bytes(16, 0), Bytes(32, 0)).empty());
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(aes.encryptToText(nullptr, 0, Bytes(16, 0), Bytes(32, 0)), "");
}

Bytes openSslCtr(const Bytes& input, const Bytes& iv, const Bytes& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(input.size() + 16);
  int written = 0;
  int finalWritten = 0;
  // The chain stops at the first failing step, a null context included. If it stops before the
  // update, both counts are still 0 and the result is empty.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) == 1 &&
      EVP_EncryptUpdate(ctx, out.data(), &written, input.data(), static_cast<int>(input.size())) ==
          1 &&
      EVP_EncryptFinal_ex(ctx, out.data() + written, &finalWritten) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  out.resize(static_cast<size_t>(written + finalWritten));
  return out;
}

TEST(AESEncryptorTest, AgreesWithOpenSslOverRandomKeysIvsAndLengths) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 20; ++round) {
    Bytes key(32), iv(16);
    for (auto& b : key) b = static_cast<uint8_t>(random());
    for (auto& b : iv) b = static_cast<uint8_t>(random());
    // Some counters start next to a carry so the increment across bytes is compared too.
    if (round % 4 == 1) std::fill(iv.begin() + 10, iv.end(), 0xff);
    // With every byte at ff the counter wraps to zero for the second block, so inputs longer than
    // 16 bytes compare the wrap with OpenSSL's.
    if (round % 4 == 2) std::fill(iv.begin(), iv.end(), 0xff);
    for (size_t length = 0; length <= 100; ++length) {
      Bytes input(length);
      for (auto& b : input) b = static_cast<uint8_t>(random());
      ASSERT_EQ(run(input, iv, key), openSslCtr(input, iv, key))
          << "round " << round << " length " << length;
    }
  }
}

}  // namespace
}  // namespace Quarn
