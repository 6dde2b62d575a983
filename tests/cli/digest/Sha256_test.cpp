/*
 * Checks the SHA-256 code against standard digests, against OpenSSL where the build has it, and
 * for equal results whether a message is hashed whole or in pieces. Updates gather the message and
 * finish returns its digest, after which the same object can hash another.
 */
#include "cli/digest/Sha256.h"

#include <gtest/gtest.h>

#include "support/cli/DigestReference.h"

namespace Quarn::CLI {
namespace {

// The message is a std::string so that a long one can be built instead of written out.
struct Vector {
  std::string message;
  const char* digest;
};

// The FIPS 180 / NIST example messages.
TEST(Sha256Test, StandardVectors) {
  // The 56-byte message no longer fits one 64-byte block with its padding and length, so it takes
  // two. A million bytes are exactly 15625 blocks, which leaves the padding a block of its own.
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) {
    // Prints the length, as the message itself may be a million characters.
    EXPECT_EQ(sha256Hex(v.message), v.digest) << "length " << v.message.size();
  }
}

TEST(Sha256Test, BlockBoundaryLengthsMatchOpenSsl) {
#if defined(TACHYMARK_HAVE_OPENSSL)
  for (std::size_t length : testing::boundaryLengths()) {
    const std::string message = testing::bytePattern(length);
    EXPECT_EQ(sha256Hex(message), testing::referenceDigestHex(EVP_sha256(), message))
        << "length " << length;
  }
#else
  GTEST_SKIP() << "built without OpenSSL";
#endif
}

// Split points before, at and after block boundaries must not change the digest.
TEST(Sha256Test, PiecewiseUpdatesMatchOneShot) {
  const std::string message = testing::bytePattern(300);
  const std::string expected = sha256Hex(message);
  for (std::size_t piece : {1, 3, 55, 56, 63, 64, 65, 127, 128, 129}) {
    Sha256 hash;
    for (std::size_t at = 0; at < message.size(); at += piece) {
      // The minimum stops the last update at the message's end: pieces of 127 give 127, 127 and
      // 46.
      hash.update(message.data() + at, std::min(piece, message.size() - at));
    }
    const Sha256::Digest digest = hash.finish();
    EXPECT_EQ(toLowerHex(digest.data(), digest.size()), expected) << "piece " << piece;
  }
}

TEST(Sha256Test, FinishStartsAnEmptyMessage) {
  Sha256 hash;
  hash.update("not part of the next message");
  // Without a full reset here, the earlier text would still count towards the digest of abc.
  hash.finish();
  hash.update(std::string("abc"));
  const Sha256::Digest digest = hash.finish();
  EXPECT_EQ(toLowerHex(digest.data(), digest.size()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace Quarn::CLI
