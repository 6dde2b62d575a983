#include "cli/text/FixJsonText.h"

#include <sstream>

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Quarn::Tachymark {
namespace {

TEST(FixJsonTextTest, Table) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      // Compact output: after ':', ',' and '['.
      {R"({"a":"12","b":"-1.5","c":"true","d":"false"})",
       R"({"a":12,"b":-1.5,"c":true,"d":false})"},
      {R"({"list":["1","2.25","0"]})", R"({"list":[1,2.25,0]})"},
      // Not JSON numbers: they stay strings.
      {R"({"a":"1e5","b":"0x10","c":"12a","d":"007","e":"-0.5.1","f":"1.","g":"+3"})",
       R"({"a":"1e5","b":"0x10","c":"12a","d":"007","e":"-0.5.1","f":"1.","g":"+3"})"},
      {R"({"zero":"0","neg":"-0.25","lead":"00.5"})", R"({"zero":0,"neg":-0.25,"lead":"00.5"})"},
      // One blank after the colon (pretty output) still counts; two do not.
      {"{\n    \"a\": \"12\",\n    \"b\":  \"12\"\n}", "{\n    \"a\": 12,\n    \"b\":  \"12\"\n}"},
      // An array element on a line of its own.
      {"{\n    \"list\": [\n        \"3\",\n        \"x\"\n    ]\n}",
       "{\n    \"list\": [\n        3,\n        \"x\"\n    ]\n}"},
      // Keys never lose their quotes, also when they look like numbers.
      {R"({"12":"x","true":"1"})", R"({"12":"x","true":1})"},
      {"{\n    \"12\": \"5\"\n}", "{\n    \"12\": 5\n}"},
      // Marked values keep their quotes and lose the markers.
      {R"({"id":"__STRING__0042__ENDSTRING__","b":"__STRING__12__ENDSTRING__"})",
       R"({"id":"0042","b":"12"})"},
      // Escaped slashes.
      {R"({"url":"https:\/\/example.test\/r\/1"})", R"({"url":"https://example.test/r/1"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(fixJsonText(c.text), c.expected) << c.text;
}

TEST(FixJsonTextTest, OutputOfTheTreeWriterStaysValidJson) {
  boost::property_tree::ptree tree;
  tree.put("count", "12");
  tree.put("code", "007");
  tree.put("1", "one");
  tree.put("flag", "true");
  tree.put("url", "http://a.test/b");
  for (bool pretty : {false, true}) {
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, pretty);
    const std::string fixed = fixJsonText(out.str());
    boost::property_tree::ptree back;
    std::istringstream in(fixed);
    ASSERT_NO_THROW(boost::property_tree::read_json(in, back)) << fixed;
    EXPECT_EQ(back.get<std::string>("code"), "007");
    EXPECT_EQ(back.get<std::string>("1"), "one");
    EXPECT_NE(fixed.find("\"count\":" + std::string(pretty ? " " : "") + "12"), std::string::npos);
    EXPECT_NE(fixed.find("http://a.test/b"), std::string::npos);
  }
}

}  // namespace
}  // namespace Quarn::Tachymark
