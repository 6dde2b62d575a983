/*
 * Checks the text helpers: JSON output from property trees, identifiers, letter rotation, Base64,
 * statistic names and small conversions. Most tests walk a table of inputs with exact results.
 * Where a helper has a counterpart, the two are played against each other: JSON is parsed back, a
 * rotation is undone, and Base64 fed in pieces must equal the encoding done in one call.
 */
#include "platform/TextUtils.h"

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>

namespace Quarn {
namespace {

using boost::property_tree::ptree;

// The text must parse back as JSON.
void expectValidJson(const std::string& text) {
  ptree parsed;
  std::istringstream stream(text);
  EXPECT_NO_THROW(boost::property_tree::read_json(stream, parsed)) << text;
}

TEST(ToJsonTextTest, UnquotesOnlyNumbersAndBooleans) {
  ptree tree;
  tree.put("a", "1.50");
  tree.put("b", "-2");
  tree.put("c", "true");
  tree.put("d", "yes");
  // The form alone decides. "yes" and "-2" keep their quotes, while 1.50 and true lose them.
  EXPECT_EQ(toJsonText(tree, false), "{\"a\":1.50,\"b\":\"-2\",\"c\":true,\"d\":\"yes\"}\n");
}

TEST(ToJsonTextTest, ValueTable) {
  struct Case {
    const char* value;
    const char* expected;  // as the compact value of key "k"
  };
  // The quoted rows are near misses, such as a leading zero, a point without digits on both sides,
  // an exponent, a capital letter or trailing text. The slash in "a/b" comes out escaped, which
  // JSON permits.
  const Case cases[] = {
      {"0", "0"},         {"10", "10"},       {"0.25", "0.25"},     {"false", "false"},
      {"007", "\"007\""}, {"00", "\"00\""},   {"01.5", "\"01.5\""}, {"1.", "\"1.\""},
      {".5", "\".5\""},   {"1e5", "\"1e5\""}, {"True", "\"True\""}, {"", "\"\""},
      {"1 2", "\"1 2\""}, {"1,2", "\"1,2\""}, {"a/b", "\"a\\/b\""}, {"12abc", "\"12abc\""},
  };
  for (const Case& c : cases) {
    ptree tree;
    tree.put("k", c.value);
    std::string text = toJsonText(tree, false);
    EXPECT_EQ(text, std::string("{\"k\":") + c.expected + "}\n") << c.value;
    expectValidJson(text);
  }
}

TEST(ToJsonTextTest, KeysKeepTheirQuotes) {
  ptree tree;
  tree.put("1", "x");
  tree.put("true", "2");
  // A dot in the path opens a nested object, so this key is "5" under "inner", not "inner.5".
  tree.put("inner.5", "6");
  EXPECT_EQ(toJsonText(tree, false), "{\"1\":\"x\",\"true\":2,\"inner\":{\"5\":6}}\n");
  // Separate checks for the pretty form, since a key and its value are no longer directly joined
  // by the colon.
  std::string pretty = toJsonText(tree, true);
  EXPECT_NE(pretty.find("\"1\": \"x\""), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\"true\": 2"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\"5\": 6"), std::string::npos) << pretty;
  expectValidJson(pretty);
}

TEST(ToJsonTextTest, TextsThatLookLikeJsonStayTexts) {
  ptree tree;
  // Quotes, commas and brackets inside a value must not be mistaken for the document's own
  // structure.
  tree.put("a", "x,\"5\"");
  tree.put("b", "[\"7\",true]");
  tree.put("c", "x\\");
  // A real number after the awkward texts shows that unquoting still works once they have been
  // passed.
  tree.put("d", "8");
  std::string text = toJsonText(tree, false);
  expectValidJson(text);
  ptree parsed;
  std::istringstream stream(text);
  boost::property_tree::read_json(stream, parsed);
  EXPECT_EQ(parsed.get<std::string>("a"), "x,\"5\"");
  EXPECT_EQ(parsed.get<std::string>("b"), "[\"7\",true]");
  EXPECT_EQ(parsed.get<std::string>("c"), "x\\");
  EXPECT_NE(text.find("\"d\":8"), std::string::npos) << text;
}

TEST(ToJsonTextTest, ArraysCompactAndPretty) {
  ptree tree;
  ptree list;
  for (const char* value : {"1", "007", "true", "x"}) {
    ptree item;
    item.put_value(value);
    // The empty key marks the child as an array element.
    list.push_back({"", item});
  }
  tree.add_child("list", list);
  // Elements follow the same rule as object values: 1 and true go bare, "007" and "x" stay quoted.
  EXPECT_EQ(toJsonText(tree, false), "{\"list\":[1,\"007\",true,\"x\"]}\n");
  std::string pretty = toJsonText(tree, true);
  EXPECT_EQ(pretty,
            "{\n    \"list\": [\n        1,\n        \"007\",\n        true,\n        \"x\"\n"
            "    ]\n}\n");
  expectValidJson(pretty);
}

TEST(GenerateUuidTest, LayoutAndVersion) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = generateUuid();
    ASSERT_EQ(id.size(), 36u);
    for (size_t p = 0; p < id.size(); ++p) {
      // The dashes split the 32 hexadecimal digits into groups of 8, 4, 4, 4 and 12.
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(id[p], '-') << id;
      } else {
        EXPECT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'A' && id[p] <= 'F')) << id;
      }
    }
    // The first digit of the third group holds the version, 4 for random identifiers.
    EXPECT_EQ(id[14], '4') << id;
    // The first digit of the fourth group starts with the variant bits 10, which leaves only 8, 9,
    // A and B.
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RotateLetterTest, Table) {
  struct Case {
    uint8_t in, n, out;
  };
  // Shifts count modulo 26: 'z' by 255 moves by 21, and 25 + 21 = 46 wraps to 20, which is 'u'.
  // The characters just outside the two letter ranges, '@', '[', '`' and '{', and the byte 0xE9
  // must come back unchanged.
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
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int n = 0; n < 256; ++n) {
    std::string text = original;
    rotateLetters(text, static_cast<uint8_t>(n));
    // Shifts of 0, 26, 52 and so on are full turns and leave the text as it was.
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
  // The buffer form must agree with the string form byte for byte, including the bytes above 0x7F.
  rotateLetterBuffer(buffer.data(), buffer.size(), 7);
  std::string rotated = original;
  rotateLetters(rotated, 7);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), rotated);
}

std::string encode(const std::string& input) {
  // Starts with a stray byte that no expected result contains, so the encoder has to replace
  // earlier content and not append to it.
  std::vector<uint8_t> out{'x'};
  base64Encode(out, reinterpret_cast<const uint8_t*>(input.data()), input.size());
  return std::string(out.begin(), out.end());
}

TEST(Base64Test, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) EXPECT_EQ(encode(v.first), v.second) << v.first;
  // The explicit length is needed because the text contains a zero byte. The first 12 bits are all
  // ones, which gives the two slashes.
  EXPECT_EQ(encode(std::string("\xFF\xFE\x00\x3F", 4)), "//4APw==");
}

TEST(Base64Test, StreamingAcrossAnySplitMatchesOneBlock) {
  std::string input;
  for (int i = 0; i < 50; ++i) input.push_back(static_cast<char>(i * 37 + 11));
  const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
  // Includes both ends, so either piece may be empty, and the first piece leaves 0, 1 or 2 bytes
  // over from a group of three.
  for (size_t split = 0; split <= input.size(); ++split) {
    std::vector<uint8_t> out;
    // Carries the bytes left over between the blocks. The end call must come last, since it writes
    // the final group: 50 bytes are 16 groups and 2 bytes, which need one '='.
    Base64EncodeState state;
    base64EncodeBlock(state, bytes, split, out);
    base64EncodeBlock(state, bytes + split, input.size() - split, out);
    base64EncodeEnd(state, out);
    EXPECT_EQ(std::string(out.begin(), out.end()), encode(input)) << split;
  }
}

TEST(StatisticTypeTest, ParseAndName) {
  // Case does not matter, and an unknown or empty name falls back to Mean; "Max" is such an
  // unknown name.
  const std::pair<const char*, StatisticType> parsed[] = {
      {"Min", StatisticType::Min},       {"MIN", StatisticType::Min},
      {"mean", StatisticType::Mean},     {"TrimmedMean", StatisticType::TrimmedMean},
      {"median", StatisticType::Median}, {"Max", StatisticType::Mean},
      {"", StatisticType::Mean},
  };
  for (const auto& p : parsed) EXPECT_EQ(parseStatisticType(p.first), p.second) << p.first;

  EXPECT_EQ(statisticTypeName(StatisticType::Mean, false), "mean");
  EXPECT_EQ(statisticTypeName(StatisticType::TrimmedMean, false), "trimmedMean");
  // With the flag set, a trimmed mean goes by the plain name "mean", while Min keeps its own.
  EXPECT_EQ(statisticTypeName(StatisticType::TrimmedMean, true), "mean");
  EXPECT_EQ(statisticTypeName(StatisticType::Min, true), "min");
  EXPECT_EQ(statisticTypeName(StatisticType::Median, false), "median");
  EXPECT_EQ(statisticTypeName(static_cast<StatisticType>(7), false), "unknown");
}

TEST(ConversionTest, MegabitsAndCopies) {
  // 125000 bytes are 1000000 bits, so a megabit here is a power of ten and not 1048576 bits.
  EXPECT_DOUBLE_EQ(bytesToMegabits(125000), 1.0);
  EXPECT_DOUBLE_EQ(bytesToMegabits(0), 0.0);
  std::vector<uint8_t> bytes{1, 2, 3};
  std::vector<uint8_t> copy = copyBytes(bytes);
  EXPECT_EQ(copy, bytes);
  // Different storage shows that the copy does not share the source's buffer.
  EXPECT_NE(copy.data(), bytes.data());
}

}  // namespace
}  // namespace Quarn
