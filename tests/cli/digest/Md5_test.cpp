/*
 * Checks the MD5 code against published digests, against OpenSSL where the build has it, and
 * against itself when a message arrives in pieces. A hash object takes any number of updates and
 * then one finish, which returns the digest and leaves the object ready for a new message.
 */
#include "cli/digest/Md5.h"

#include <gtest/gtest.h>

#include "support/cli/DigestReference.h"

namespace Quarn::CLI {
namespace {

// The test suite of RFC 1321, appendix A.5.
TEST(Md5Test, Rfc1321Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [message, digest] : vectors) {
    EXPECT_EQ(md5Hex(message), digest) << '"' << message << '"';
  }
}

TEST(Md5Test, BlockBoundaryLengthsMatchOpenSsl) {
#if defined(TACHYMARK_HAVE_OPENSSL)
  for (std::size_t length : testing::boundaryLengths()) {
    const std::string message = testing::bytePattern(length);
    EXPECT_EQ(md5Hex(message), testing::referenceDigestHex(EVP_md5(), message))
        << "length " << length;
  }
#else
  GTEST_SKIP() << "built without OpenSSL";
#endif
}

TEST(Md5Test, PiecewiseUpdatesMatchOneShot) {
  const std::string message = testing::bytePattern(300);
  const std::string expected = md5Hex(message);
  // Sizes lie around the 64-byte block and its double. Padding also matters at 55 and 56: 55
  // bytes, one marker byte and the 8-byte length fill a block exactly, while 56 need a second.
  for (std::size_t piece : {1, 3, 55, 56, 63, 64, 65, 127, 128, 129}) {
    Md5 hash;
    for (std::size_t at = 0; at < message.size(); at += piece) {
      // The last piece may be shorter: 300 bytes in pieces of 129 are 129, 129 and 42.
      hash.update(message.data() + at, std::min(piece, message.size() - at));
    }
    const Md5::Digest digest = hash.finish();
    EXPECT_EQ(toLowerHex(digest.data(), digest.size()), expected) << "piece " << piece;
  }
}

TEST(Md5Test, FinishStartsAnEmptyMessage) {
  Md5 hash;
  hash.update("not part of the next message");
  // The digest is dropped; only the reset matters, since leftover state would change the digest of
  // abc below.
  hash.finish();
  hash.update(std::string("abc"));
  const Md5::Digest digest = hash.finish();
  EXPECT_EQ(toLowerHex(digest.data(), digest.size()), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace Quarn::CLI
