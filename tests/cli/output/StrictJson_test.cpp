// The strict reader the output tests rely on, held against python3's json module.
#include "support/platform/StrictJson.h"

#include <gtest/gtest.h>

#include "support/platform/Prerequisites.h"

namespace Quarn::Testing {
namespace {

// Every text is judged twice: by the strict reader against the table, and by python3 against the
// same table, so a mistake in the expectations themselves would show up.
TEST(StrictJsonTest, AcceptsOnlyWhatAStrictReaderAccepts) {
  struct Case {
    const char* text;
    bool accepted;
    bool pythonAgrees;  // python's reader takes lone surrogates and duplicate keys
  };
  // The rows with raw bytes test UTF-8: a byte that cannot occur, an overlong form, an encoded
  // surrogate and a sequence cut short. A raw 0x7f is accepted while 0x01 must be escaped.
  // Python's json takes NaN and Infinity by default, so these rows hold only if the helper refuses
  // them.
  const Case cases[] = {
      {"{}", true, true},
      {" [ ] \n", true, true},
      {"0", true, true},
      {"-0", true, true},
      {"-12.5e-3", true, true},
      {"1E+2", true, true},
      {R"({"a":[1,true,false,null,"x"],"b":{"c":""}})", true, true},
      {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")", true, true},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"", true, true},
      {"007", false, true},
      {"-01", false, true},
      {"1.", false, true},
      {".5", false, true},
      {"+1", false, true},
      {"1e", false, true},
      {"NaN", false, true},
      {"Infinity", false, true},
      {"-Infinity", false, true},
      {"[1,]", false, true},
      {R"({"a":1,})", false, true},
      {R"({"a" 1})", false, true},
      {"[1 2]", false, true},
      {"'a'", false, true},
      {"tru", false, true},
      {"\"abc", false, true},
      {R"("\x")", false, true},
      {"\"a\x01\"", false, true},
      {"\"a\nb\"", false, true},
      {"{} {}", false, true},
      {"", false, true},
      {"\"\xff\"", false, true},
      {"\"\xc0\x80\"", false, true},
      {"\"\xed\xa0\x80\"", false, true},
      {"\"\xe2\x82\"", false, true},
      {R"("\ud800")", false, false},
      {R"({"a":1,"a":2})", false, false},
  };
  // Filled in the order of the table, so one index fits both lists and python's answers.
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(parseStrictJson(c.text, &error).has_value(), c.accepted) << c.text << ": " << error;
    texts.push_back(c.text);
  }
  // Placed after the first loop, so the reader's own checks do not depend on python3.
  TACHYMARK_REQUIRE(kPython3);
  const std::vector<bool> python = pythonAcceptsJson(texts);
  // The loop below indexes the answers by row and needs one for each text.
  ASSERT_EQ(python.size(), texts.size()) << "python3 did not run";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (cases[i].pythonAgrees) {
      EXPECT_EQ(python[i], cases[i].accepted) << texts[i];
    }
  }
}

TEST(StrictJsonTest, KeepsTypesAndOrder) {
  const auto value =
      parseStrictJson(R"({"id":"12","n":12,"x":-0.5,"b":true,"z":null,"a":[1,"1"]})");
  ASSERT_TRUE(value);
  // Keys come back in the order of the text, which lets output tests pin the order of fields.
  EXPECT_EQ(value->keys(), (std::vector<std::string>{"id", "n", "x", "b", "z", "a"}));
  EXPECT_TRUE(value->at("id").isString());
  // The id is the string "12" and n is the number 12; a reader that mixed them would hide a
  // wrongly quoted field.
  EXPECT_EQ(value->at("id").text, "12");
  EXPECT_EQ(value->at("n").integer(), 12);
  EXPECT_EQ(value->at("x").number(), -0.5);
  EXPECT_TRUE(value->at("b").isBoolean());
  EXPECT_TRUE(value->at("z").isNull());
  ASSERT_EQ(value->at("a").elements.size(), 2u);
  // The number 1 and the string "1" must not compare equal.
  EXPECT_NE(value->at("a").elements[0], value->at("a").elements[1]);
  const auto nested = parseStrictJson(R"({"a":{"b":{"c":"d"}}})");
  ASSERT_TRUE(nested);
  // A dotted path walks down through nested objects, whereas the check below finds no "c" directly
  // under "a".
  EXPECT_EQ(nested->at("a.b.c").text, "d");
  EXPECT_FALSE(nested->at("a").has("c"));
}

TEST(StrictJsonTest, JsonLines) {
  std::string error;
  const auto lines = parseJsonLines("{\"a\":1}\n[2]\n", &error);
  ASSERT_TRUE(lines) << error;
  EXPECT_EQ(lines->size(), 2u);
  // Refused in turn: a last line without its line break, an empty line between values, a value
  // spread over two lines, and an empty text.
  for (const char* text : {"{\"a\":1}", "{\"a\":1}\n\n[2]\n", "{\"a\":1}\n[2,\n3]\n", ""}) {
    EXPECT_FALSE(parseJsonLines(text, &error)) << text;
  }
}

}  // namespace
}  // namespace Quarn::Testing
