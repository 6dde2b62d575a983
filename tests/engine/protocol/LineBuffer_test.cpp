/*
 * Feeds byte chunks to a line buffer and checks which complete lines come out, what stays pending
 * and when the buffer gives up. Lines lose their delimiter and leave in arrival order, while bytes
 * after the last delimiter wait for a later append. Going over a cap empties the buffer and makes
 * further appends fail until clear(), so a reader has to look at append's result.
 */
#include "engine/protocol/LineBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Quarn {
namespace {

// Unfinished text does not count for isEmpty(), so it is still in pending() after the loop.
std::vector<std::string> drain(LineBuffer& buffer) {
  std::vector<std::string> lines;
  while (!buffer.isEmpty()) lines.push_back(buffer.popFront());
  return lines;
}

struct SplitCase {
  const char* name;
  std::vector<std::string> pieces;  // one append each
  // Expected without their delimiters; an empty string stands for two delimiters in a row or one
  // at the start.
  std::vector<std::string> lines;
  std::string pending;
};

// Test lists and failure messages show a case by its name.
void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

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
  // The length is passed because the data starts with a zero byte. With ';' as the delimiter, '\n'
  // is ordinary content.
  buffer.append(bytes, sizeof bytes);
  ASSERT_EQ(buffer.size(), 2u);
  // Without the explicit 3 the expected string would end at its leading zero byte and be empty.
  EXPECT_EQ(buffer.popFront(), std::string("\x00\xEF\n", 3));
  EXPECT_EQ(buffer.popFront(), "\x7F");
}

TEST(LineBufferTest, PopOfEmptyBufferGivesEmptyText) {
  LineBuffer buffer;
  EXPECT_TRUE(buffer.isEmpty());
  // An empty line gives the same result, so only isEmpty() tells the two apart.
  EXPECT_EQ(buffer.popFront(), "");
  buffer.append("x");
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
  // Had "half" survived the clear, the next line would read "half line".
  buffer.append(" line\n");
  EXPECT_EQ(buffer.popFront(), " line");
}

// The peer decides what arrives: a line that never ends, or lines nobody takes,
// must not grow the buffer without bound.
TEST(LineBufferTest, LineLongerThanTheCapOverflowsAndDropsEverything) {
  const size_t cap = LineBuffer::kMaxLineBytes;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool overflows;
  };
  // The cap counts the text without its delimiter, so cap bytes plus "\n" still fit. The endless
  // line adds up to (cap / 100 + 1) * 100 bytes, which is above the cap whatever its value.
  const Case cases[] = {
      {"line of exactly the cap", {std::string(cap, 'x') + "\n"}, false},
      {"cap reached over two reads", {std::string(cap - 1, 'x'), "x\n"}, false},
      {"one byte more in one read", {std::string(cap + 1, 'x')}, true},
      {"one byte more in a later read", {"ok\n" + std::string(cap, 'x'), "x"}, true},
      {"endless line in small reads",
       std::vector<std::string>(cap / 100 + 1, std::string(100, 'x')), true},
  };
  for (const Case& c : cases) {
    LineBuffer buffer;
    bool accepted = true;
    // append() stands left of && so that it runs for each piece; the other way round, a first
    // failure would skip the remaining pieces.
    for (const std::string& piece : c.pieces) accepted = buffer.append(piece) && accepted;
    EXPECT_EQ(!accepted, c.overflows) << c.name;
    EXPECT_EQ(buffer.overflowed(), c.overflows) << c.name;
    if (!c.overflows) continue;
    EXPECT_TRUE(buffer.isEmpty()) << c.name;
    EXPECT_EQ(buffer.pending(), "") << c.name;
    // A broken stream stays broken until the reader starts over.
    EXPECT_FALSE(buffer.append("late\n")) << c.name;
    EXPECT_TRUE(buffer.isEmpty()) << c.name;
    buffer.clear();
    EXPECT_TRUE(buffer.append("again\n")) << c.name;
    EXPECT_EQ(buffer.popFront(), "again") << c.name;
  }
}

TEST(LineBufferTest, LinesThatAreNeverTakenAreCappedToo) {
  // Only whole lines go in: 682 * 6 = 4092 bytes, so no line is split between two reads and
  // pending text plays no part.
  const std::string read = []() {
    std::string lines;
    while (lines.size() + 6 <= 4096) lines += "ERROR\n";
    return lines;
  }();
  LineBuffer taken;
  LineBuffer left;
  // Counts the accepted reads. The limit of 1000 ends the loop if the cap never acts, and the
  // overflowed() check then fails.
  size_t reads = 0;
  while (left.append(read) && reads < 1000) ++reads;
  EXPECT_TRUE(left.overflowed());
  // Held are the lines' texts, five of each six bytes.
  EXPECT_LE(reads * read.size() / 6 * 5, LineBuffer::kMaxHeldBytes);
  EXPECT_TRUE(left.isEmpty());
  // A reader that takes its lines never hits the cap.
  for (size_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(taken.append(read)) << i;
    while (!taken.isEmpty()) taken.popFront();
  }
}

}  // namespace
}  // namespace Quarn
