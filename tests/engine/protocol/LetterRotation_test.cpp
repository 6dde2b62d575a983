/*
 * Checks letter rotation on single characters against a table, on a whole string for each possible
 * byte shift, and finally that the raw buffer variant yields the same bytes as the string variant.
 */
#include "engine/protocol/LetterRotation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Quarn {
namespace {

TEST(RotateLetterTest, Table) {
  struct Case {
    uint8_t in, n, out;
  };
  // Shifts wrap modulo 26: 255 is 9 * 26 + 21, so 'z' (25) becomes (25 + 21) % 26 = 20, 'u'. The
  // punctuation marks border the letter ranges in ASCII and catch a bound that is off by one.
  const Case cases[] = {
      {'z', 1, 'a'},  {'Z', 27, 'A'}, {'5', 3, '5'},   {'a', 0, 'a'},   {'a', 26, 'a'},
      {'m', 13, 'z'}, {'A', 25, 'Z'}, {'z', 255, 'u'}, {0xE9, 4, 0xE9}, {'{', 1, '{'},
      {'@', 1, '@'},  {'[', 1, '['},  {'`', 1, '`'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rotateLetter(c.in, c.n), c.out) << int(c.in) << " by " << int(c.n);
  }
}

TEST(RotateLettersTest, RoundTripsForEveryShift) {
  const std::string original = "PING 1234 Hello, World! zZ\n\xC3\xA9";
  for (int n = 0; n < 256; ++n) {
    std::string text = original;
    rotateLetters(text, static_cast<uint8_t>(n));
    // Multiples of 26 leave the text unchanged, so the check would fail for them.
    if (n % 26 != 0) {
      EXPECT_NE(text, original) << n;
    }
    unrotateLetters(text, static_cast<uint8_t>(n));
    EXPECT_EQ(text, original) << n;
  }
  std::string text = "PING 12\n";
  rotateLetters(text, 3);
  EXPECT_EQ(text, "SLQJ 12\n");

  std::vector<uint8_t> buffer(original.begin(), original.end());
  rotateLetterBuffer(buffer.data(), buffer.size(), 7);
  std::string rotated = original;
  rotateLetters(rotated, 7);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), rotated);
}

}  // namespace
}  // namespace Quarn
