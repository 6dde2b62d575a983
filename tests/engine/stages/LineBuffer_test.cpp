/*
 * Checks that text arriving in arbitrary pieces comes out as whole lines, without their delimiter,
 * while text still lacking a delimiter waits in pending(). The table-driven test appends the
 * pieces of a case one by one, drains the finished lines and compares both those lines and the
 * rest. Separate tests cover raw bytes with another delimiter, an empty buffer, pops between
 * appends, and clear.
 */
#include "engine/stages/LineBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Quarn {
namespace {

// Loops on isEmpty() rather than on the popped text, because popFront() gives "" both for an empty
// line and for an empty buffer.
std::vector<std::string> drain(LineBuffer& buffer) {
  std::vector<std::string> lines;
  while (!buffer.isEmpty()) lines.push_back(buffer.popFront());
  return lines;
}

struct SplitCase {
  const char* name;
  std::vector<std::string> pieces;  // one append each
  std::vector<std::string> lines;
  std::string pending;
};

class LineBufferSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineBufferSplitTest, GivesCompleteLinesInOrder) {
  const SplitCase& c = GetParam();
  LineBuffer buffer('\n');
  for (const std::string& piece : c.pieces) buffer.append(piece);
  EXPECT_EQ(drain(buffer), c.lines);
  EXPECT_EQ(buffer.pending(), c.pending);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineBufferSplitTest,
    ::testing::Values(SplitCase{"OneLine", {"PONG 1\n"}, {"PONG 1"}, ""},
                      SplitCase{"EmptyLineBetween", {"a\n\nb\n"}, {"a", "", "b"}, ""},
                      SplitCase{"LeadingDelimiters", {"\n\na\n"}, {"", "", "a"}, ""},
                      SplitCase{"SplitAcrossReads", {"PON", "G 12", "34\n"}, {"PONG 1234"}, ""},
                      SplitCase{"DelimiterAloneInSecondRead", {"abc", "\n"}, {"abc"}, ""},
                      SplitCase{"TrailingPieceWaits", {"a\nb"}, {"a"}, "b"},
                      SplitCase{"TrailingPieceCompletedLater", {"a\nb", "c\nd"}, {"a", "bc"}, "d"},
                      SplitCase{"NoDelimiterYet", {"abc", "def"}, {}, "abcdef"},
                      SplitCase{"NothingAppended", {}, {}, ""},
                      SplitCase{"EmptyAppend", {"", "x\n", ""}, {"x"}, ""},
                      SplitCase{"ManyLinesOneRead", {"1\n2\n3\n4\n"}, {"1", "2", "3", "4"}, ""}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(LineBufferTest, KeepsBinaryBytesAndOtherDelimiters) {
  LineBuffer buffer(';');
  const uint8_t bytes[] = {0x00, 0xEF, '\n', ';', 0x7F, ';'};
  // The length is passed explicitly because the data starts with a zero byte. With ';' as
  // delimiter, the '\n' is ordinary content of the first line.
  buffer.append(bytes, sizeof bytes);
  ASSERT_EQ(buffer.size(), 2u);
  EXPECT_EQ(buffer.popFront(), std::string("\x00\xEF\n", 3));
  EXPECT_EQ(buffer.popFront(), "\x7F");
}

TEST(LineBufferTest, PopOfEmptyBufferGivesEmptyText) {
  LineBuffer buffer;
  EXPECT_TRUE(buffer.isEmpty());
  EXPECT_EQ(buffer.popFront(), "");
  buffer.append("x");
  // An unfinished line doesn't count as content here: "x" shows up in pending(), and popping
  // leaves it there.
  EXPECT_TRUE(buffer.isEmpty());
  EXPECT_EQ(buffer.popFront(), "");
  EXPECT_EQ(buffer.pending(), "x");
}

TEST(LineBufferTest, LinesPoppedBetweenAppendsKeepTheirOrder) {
  LineBuffer buffer;
  buffer.append("a\nb\n");
  EXPECT_EQ(buffer.popFront(), "a");
  buffer.append("c\n");
  EXPECT_EQ(drain(buffer), (std::vector<std::string>{"b", "c"}));
}

TEST(LineBufferTest, ClearDropsTheUnfinishedLineToo) {
  LineBuffer buffer;
  buffer.append("a\nhalf");
  buffer.clear();
  EXPECT_TRUE(buffer.isEmpty());
  // Had "half" survived the clear, this would finish the line as "half line".
  buffer.append(" line\n");
  EXPECT_EQ(buffer.popFront(), " line");
}

}  // namespace
}  // namespace Quarn
