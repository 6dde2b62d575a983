/*
 * Checks how getOr and findNode turn places in a JSON tree into typed values. Text that does not
 * fit the wanted type gives the caller's default instead of a wrapped or cut value, and a negative
 * number for an unsigned type also logs a warning. The tests therefore pass defaults that differ
 * from what a wrong conversion would produce. The conversion tests go through readValue, which
 * builds a fresh tree for each value, while the first test calls the two functions directly.
 */
#include "engine/config/ConfigReader.h"

#include <gtest/gtest.h>

#include "support/platform/CaptureLogger.h"
#include "support/platform/JsonTree.h"

namespace Quarn::Config {
namespace {

using Testing::jsonTree;

// Every reader against one JSON value stored at "a.b".
template <typename T>
T readValue(const std::string& json, const T& defaultValue) {
  // The value is pasted in as JSON source, so a string must bring its own quotes: "\"12\"" is text
  // and "12" is a number.
  ptree tree = jsonTree("{\"a\": {\"b\": " + json + "}}");
  return getOr("a.b", &tree, defaultValue);
}

TEST(GetOrTest, MissingNodesAndPathsGiveTheDefault) {
  ptree tree = jsonTree(R"({"a": {"b": 5}})");
  EXPECT_EQ(getOr<int>("a.b", nullptr, 7), 7);
  EXPECT_EQ(getOr<int>("a.c", &tree, 7), 7);
  EXPECT_EQ(getOr<int>("x.y.z", &tree, 7), 7);
  EXPECT_EQ(getOr<int>("a.b", &tree, 7), 5);
  // The found node serves as a new root, so the path is now relative to it: "b" instead of "a.b".
  EXPECT_EQ(getOr<int>("b", findNode(&tree, "a"), 7), 5);
  EXPECT_EQ(findNode(&tree, "a.c"), nullptr);
  EXPECT_EQ(findNode(nullptr, "a"), nullptr);
  EXPECT_EQ(getOr("a.c", &tree, "text"), "text");
}

TEST(GetOrTest, UnsignedEightBits) {
  // The default 9 marks a rejected value. 256 and 300 must give 9, not the wrapped 0 and 44.
  // Spaces around a quoted number are accepted, but trailing letters are not.
  const std::pair<const char*, uint8_t> cases[] = {
      {"0", 0},       {"255", 255},   {"256", 9},    {"300", 9},  {"\"12\"", 12},
      {"\"abc\"", 9}, {"1.5", 9},     {"true", 9},   {"{}", 9},   {"[1]", 9},
      {"\"\"", 9},    {"\" 7 \"", 7}, {"\"7x\"", 9}, {"null", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(readValue<uint8_t>(c.first, 9), c.second) << c.first;
}

TEST(GetOrTest, NegativeUnsignedValuesTakeTheDefaultWithAWarning) {
  Testing::ScopedCaptureLogger log;
  EXPECT_EQ(readValue<uint8_t>("-1", 9), 9);
  EXPECT_EQ(readValue<uint16_t>("-5", 15), 15);
  EXPECT_EQ(readValue<uint32_t>("-1", 1), 1u);
  EXPECT_EQ(readValue<uint64_t>("-1", 32000000), 32000000u);
  EXPECT_EQ(readValue<uint64_t>("\"-9223372036854775808\"", 3), 3u);
  // Five rejected reads must leave exactly five lines, in call order, so lines[0] belongs to the
  // read of -1 as uint8_t.
  auto lines = log->lines();
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, LogWarning);
    EXPECT_NE(line.message.find("negative"), std::string::npos) << line.message;
  }
  EXPECT_NE(lines[0].message.find("a.b = -1"), std::string::npos) << lines[0].message;
  // Signed types keep negative values and warn about nothing.
  EXPECT_EQ(readValue<int>("-1", 5), -1);
  EXPECT_EQ(readValue<int64_t>("-7", 5), -7);
  // The count is still five, which shows that the two signed reads added nothing.
  EXPECT_EQ(log->lines().size(), 5u);
}

TEST(GetOrTest, WiderIntegers) {
  EXPECT_EQ(readValue<uint16_t>("65535", 1), 65535);
  EXPECT_EQ(readValue<uint16_t>("65536", 1), 1);
  EXPECT_EQ(readValue<int>("2147483647", 1), 2147483647);
  EXPECT_EQ(readValue<int>("2147483648", 1), 1);
  EXPECT_EQ(readValue<int>("-2147483648", 1), -2147483648LL);
  EXPECT_EQ(readValue<int64_t>("9223372036854775807", 1), INT64_MAX);
  EXPECT_EQ(readValue<int64_t>("9223372036854775808", 1), 1);
  // The largest value a uint64_t setting can take is that of int64_t; the next row shows a larger
  // one giving the default.
  EXPECT_EQ(readValue<uint64_t>("9223372036854775807", 1), 9223372036854775807ULL);
  EXPECT_EQ(readValue<uint64_t>("18446744073709551615", 1), 1u);  // read as signed
  EXPECT_EQ(readValue<uint32_t>("4294967295", 1), 4294967295u);
  EXPECT_EQ(readValue<uint32_t>("4294967296", 1), 1u);
  // Exponent notation is not read as an integer, even for a whole number: the result is the
  // default 1, not 1000.
  EXPECT_EQ(readValue<int>("1e3", 1), 1);
}

TEST(GetOrTest, Booleans) {
  // The second member is 1 for true, 0 for false and -1 for a value that must give the default.
  const std::pair<const char*, int> cases[] = {
      {"true", 1}, {"false", 0},    {"1", 1},         {"0", 0},     {"\"true\"", 1},
      {"2", -1},   {"\"yes\"", -1}, {"\"True\"", -1}, {"\"\"", -1}, {"{}", -1},
  };
  for (const auto& c : cases) {
    if (c.second < 0) {
      // Both defaults are tried, since a single one could equal a wrongly parsed result.
      EXPECT_TRUE(readValue<bool>(c.first, true)) << c.first;
      EXPECT_FALSE(readValue<bool>(c.first, false)) << c.first;
    } else {
      // The default is the opposite of the expected value, so falling back to it cannot pass as a
      // successful read.
      EXPECT_EQ(readValue<bool>(c.first, c.second == 0), c.second == 1) << c.first;
    }
  }
}

TEST(GetOrTest, FloatingPointAndText) {
  EXPECT_DOUBLE_EQ(readValue<double>("0.25", 0.5), 0.25);
  EXPECT_DOUBLE_EQ(readValue<double>("\"x\"", 0.5), 0.5);
  EXPECT_FLOAT_EQ(readValue<float>("47.37", 0.0f), 47.37f);
  EXPECT_FLOAT_EQ(readValue<float>("-8.5", 0.0f), -8.5f);
  EXPECT_FLOAT_EQ(readValue<float>("\"north\"", 1.0f), 1.0f);
  EXPECT_EQ(readValue<std::string>("\"Min\"", std::string("x")), "Min");
  EXPECT_EQ(readValue<std::string>("12", std::string("x")), "12");
  // An empty string counts as a present value and replaces the default, whereas an object, as in
  // the next row, does not.
  EXPECT_EQ(readValue<std::string>("\"\"", std::string("x")), "");
  EXPECT_EQ(readValue<std::string>("{\"c\": 1}", std::string("x")), "x");
}

}  // namespace
}  // namespace Quarn::Config
