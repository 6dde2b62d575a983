/*
 * Runs terminalSafe over a table of texts and compares what is left after control characters and
 * malformed UTF-8 have become question marks.
 */
#include "cli/text/TerminalText.h"

#include <gtest/gtest.h>

namespace Quarn::CLI {
namespace {

TEST(TerminalTextTest, ControlCharactersAreReplaced) {
  struct Case {
    std::string text;
    bool keepLineBreaks;
    std::string expected;
  };
  // A well-formed control character gives one mark, even the two-byte U+009B; a malformed sequence
  // gives one per byte. Octal escapes end after three digits, so a following letter is not
  // swallowed.
  const Case cases[] = {
      {"Sponsor GmbH", false, "Sponsor GmbH"},
      {"\x1b[2J\x1b]0;title\x07", false, "?[2J?]0;title?"},
      {"a\rb\177c", true, "a?b?c"},
      {"two\nlines\tand tab", true, "two\nlines\tand tab"},
      {"two\nlines\tand tab", false, "two?lines?and tab"},
      // UTF-8 letters stay; the C1 control U+009B (CSI) and stray bytes do not.
      {"K\303\270benhavn \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80", false,
       "K\303\270benhavn \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80"},
      {"x\302\23331m", false, "x?31m"},
      {"x\23331m", false, "x?31m"},
      {"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82", false, "?? ??? ???? ??"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminalSafe(c.text, c.keepLineBreaks), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace Quarn::CLI
