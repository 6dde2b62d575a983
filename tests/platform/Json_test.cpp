/*
 * Checks JSON in both directions: toJsonText turns a property tree, whose values are plain
 * strings, into text with bare numbers and booleans, and readJsonInput reads text under a size cap
 * and a nesting limit. The writer tests compare exact output and mostly parse it back, because
 * dropping the quotes from a wrong value would give text that is no longer JSON. The reader tests
 * expect refusals as the parser's own exception type and look for the size warning in a captured
 * log.
 */
#include "platform/Json.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "support/platform/CaptureLogger.h"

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
  // The digits are kept as written, so "1.50" comes out as 1.50 and not as 1.5.
  tree.put("a", "1.50");
  tree.put("b", "-2");
  tree.put("c", "true");
  tree.put("d", "yes");
  // A minus sign is enough to keep the quotes: "-2" stays a text although JSON would allow the
  // bare number.
  EXPECT_EQ(toJsonText(tree, false), "{\"a\":1.50,\"b\":\"-2\",\"c\":true,\"d\":\"yes\"}\n");
}

TEST(ToJsonTextTest, ValueTable) {
  struct Case {
    const char* value;
    const char* expected;  // as the compact value of key "k"
  };
  // A bare number here is digits with no needless leading zero, and optionally a point with digits
  // after it. JSON forbids 007, 1. and .5 as numbers, so unquoting them would break the document;
  // 1e5 is valid JSON but is still kept as text.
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
    // Equality alone would not show that the expected text is itself valid JSON.
    expectValidJson(text);
  }
}

TEST(ToJsonTextTest, KeysKeepTheirQuotes) {
  ptree tree;
  tree.put("1", "x");
  tree.put("true", "2");
  // The tree splits a path at its dots, so this makes a child "5" inside "inner", and a key that
  // looks like a number ends up next to a value that does.
  tree.put("inner.5", "6");
  EXPECT_EQ(toJsonText(tree, false), "{\"1\":\"x\",\"true\":2,\"inner\":{\"5\":6}}\n");
  // The pretty form puts a space after the colon, so the quotes must be handled correctly in this
  // spacing as well.
  std::string pretty = toJsonText(tree, true);
  EXPECT_NE(pretty.find("\"1\": \"x\""), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\"true\": 2"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\"5\": 6"), std::string::npos) << pretty;
  expectValidJson(pretty);
}

TEST(ToJsonTextTest, TextsThatLookLikeJsonStayTexts) {
  ptree tree;
  // The value holds a comma followed by a quoted digit, which in the written text resembles an
  // array element. Only whole values may lose their quotes, not pieces inside one.
  tree.put("a", "x,\"5\"");
  tree.put("b", "[\"7\",true]");
  // The value ends in a backslash, which is written as two. The quote after them closes the
  // string, and taking it for an escaped quote would misjudge where the next value begins.
  tree.put("c", "x\\");
  tree.put("d", "8");
  std::string text = toJsonText(tree, false);
  expectValidJson(text);
  ptree parsed;
  std::istringstream stream(text);
  boost::property_tree::read_json(stream, parsed);
  // Comparing after a parse checks the values themselves, free of the escapes in the written text.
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
    // Property trees have no array type; children with empty keys are what the writer turns into a
    // JSON array.
    list.push_back({"", item});
  }
  tree.add_child("list", list);
  EXPECT_EQ(toJsonText(tree, false), "{\"list\":[1,\"007\",true,\"x\"]}\n");
  std::string pretty = toJsonText(tree, true);
  EXPECT_EQ(pretty,
            "{\n    \"list\": [\n        1,\n        \"007\",\n        true,\n        \"x\"\n"
            "    ]\n}\n");
  expectValidJson(pretty);
}

// Opens and closes the given number of arrays, for instance "[[[]]]" for 3.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonInputTest, SizeCapAndNestingGuardComeBeforeTheReader) {
  // The 200000 bytes of the deepest case still fit in this cap of 1048576, which leaves the
  // nesting guard to refuse them.
  constexpr size_t kLarge = 1 << 20;
  struct Case {
    const char* name;
    std::string text;
    size_t maxBytes;
    bool read;
  };
  // Nine bytes go to the braces, key, quotes, colon and space, and 55 to the filler, which makes
  // 64.
  const std::string atCap = "{\"k\": \"" + std::string(64 - 9, 'x') + "\"}";
  const Case cases[] = {
      {"document of exactly the cap", atCap, 64, true},
      {"one byte past the cap", atCap + " ", 64, false},
      {"nested to the limit", nested(kMaxJsonDepth), kLarge, true},
      {"nested one level deeper", nested(kMaxJsonDepth + 1), kLarge, false},
      {"nested 100000 deep", nested(100000), kLarge, false},
      {"brackets in a string are text", "{\"t\": \"" + std::string(4000, '[') + "\"}", kLarge,
       true},
      {"no JSON", "HELLO 2.11", kLarge, false},
      {"empty", "", kLarge, false},
  };
  for (const Case& c : cases) {
    // Replaced on every pass, so the check for the warning sees the messages of this case alone.
    Testing::ScopedCaptureLogger logger;
    const JsonSource source{"test.json", c.maxBytes};
    if (c.read) {
      EXPECT_NO_THROW(readJsonInput(c.text, source)) << c.name;
    } else {
      // Syntax errors, depth and size are all refused with this one type, so one handler covers
      // them.
      EXPECT_THROW(readJsonInput(c.text, source),
                   boost::property_tree::json_parser::json_parser_error)
          << c.name;
    }
    // Only the size cap warns here; the callers report the other refusals.
    EXPECT_EQ(logger->contains("test.json is larger than 64 bytes and is not read"),
              c.text.size() > c.maxBytes)
        << c.name;
  }
}

TEST(JsonInputTest, RefusalNamesTheSourceAndTheLimit) {
  try {
    // 100 bytes against a cap of 99; the message must carry both the path and the cap given in the
    // source.
    readJsonInput(std::string(100, ' '), JsonSource{"/home/u/settings.json", 99});
    FAIL() << "read a document past its cap";
  } catch (const boost::property_tree::json_parser::json_parser_error& error) {
    EXPECT_STREQ(error.what(), "/home/u/settings.json: larger than 99 bytes");
  }
}

}  // namespace
}  // namespace Quarn
