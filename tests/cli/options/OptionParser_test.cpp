#include "cli/options/OptionParser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace Quarn::CLI {
namespace {

// A table that reaches every kind and modifier of the parser; the program's own
// table is tested through the options.
class OptionParserTest : public ::testing::Test {
 protected:
  int count_ = 0;
  int level_ = 0;
  int color_ = -1;
  const char* output_ = nullptr;
  const char* name_ = nullptr;
  std::vector<OptionRecord> table_ = {
      {'v', kOptionFlag, "verbose", OptionTarget{}, "Be chatty", 1},
      {'n', kOptionInteger, "count", &count_, "How many", 2},
      {'o', kOptionText, "output", &output_, "Where to write", 3},
      {'y', kOptionYesNo, "color", &color_, "Colours", 4},
      {'l', kOptionInteger | kOptionValueOptional, "level", &level_, "Level\nsecond line", 5},
      {0, kOptionText | kOptionCopyText, "name", &name_, "Name", 6},
      {0, kOptionFlag, "FooBarBaz", OptionTarget{}, nullptr, 7},
      {'t', kOptionFlag, "notarget", OptionTarget{}, nullptr, 8},
      {'k', 7, "weird", &count_, nullptr, 9},
      {0, kOptionFlag, "alphabet", OptionTarget{}, nullptr, 10},
      {0, kOptionFlag, "alphanumeric", OptionTarget{}, nullptr, 11},
      {0, kOptionFlag, "alpha", OptionTarget{}, nullptr, 12},
      {0, kOptionFlag, "a-b", OptionTarget{}, nullptr, 13},
      endOfOptionsRecord(),
  };
  std::map<int, int> results_;  // callback result per id; default: store when there is a target
  std::vector<std::string> trace_;
  std::ostringstream err_;
  std::vector<std::string> words_;
  std::vector<std::string> storage_;
  std::vector<char*> argv_;
  std::unique_ptr<OptionParserState> state_;

  int parse(std::vector<std::string> arguments, uint32_t flags = 0, bool withCallback = true) {
    storage_ = {"prog"};
    storage_.insert(storage_.end(), arguments.begin(), arguments.end());
    argv_.clear();
    for (std::string& s : storage_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
    OptionCallback callback = [this](OptionParserState&, const OptionRecord& record,
                                     const char* value) {
      trace_.push_back(std::to_string(record.id) + "=" + (value ? value : "(none)"));
      auto found = results_.find(record.id);
      if (found != results_.end()) return found->second;
      return std::holds_alternative<std::monostate>(record.target) ? 0 : 1;
    };
    OptionErrorHandler handler = [this](OptionParserState& state, const OptionRecord* record,
                                        int code, std::ostream* stream) {
      return reportOptionError(state, record, code, stream ? &err_ : nullptr);
    };
    EXPECT_EQ(
        createOptionParser(state_, flags, static_cast<int>(storage_.size()), argv_.data(),
                           table_.data(), withCallback ? callback : OptionCallback(), handler),
        0);
    return parseCommandLine(*state_, words_);
  }

  std::string trace() const {
    std::string text;
    for (const std::string& t : trace_) text += (text.empty() ? "" : " ") + t;
    return text;
  }
};

TEST_F(OptionParserTest, CommandLinesTable) {
  struct Case {
    std::vector<std::string> arguments;
    int result;
    const char* trace;  // id=value per callback
    const char* error;  // what the error handler printed
  };
  const Case cases[] = {
      // short groups and their values
      {{"-vvn3"}, 0, "1=(none) 1=(none) 2=3", ""},
      {{"-n", "3"}, 0, "2=3", ""},
      {{"-n-3"}, 0, "2=-3", ""},
      {{"-n", "-3"}, -1, "", "prog: Missing argument for option: -n\n"},
      {{"-nx"}, -1, "", "prog: Missing argument for option: -n\n"},
      {{"-n", "x"}, -1, "", "prog: Missing argument for option: -n\n"},
      {{"-n", "-"}, 0, "2=-", ""},
      {{"-vofile"}, 0, "1=(none) 3=file", ""},
      {{"-o", "-"}, 0, "3=-", ""},
      {{"-o", "-v"}, -1, "", "prog: Missing argument for option: -o\n"},
      {{"-o", ""}, 0, "3=", ""},
      {{"-y", "no"}, 0, "4=no", ""},
      {{"-y", "-v"}, 0, "4=(none) 1=(none)", ""},
      {{"-yoff"}, 0, "4=off", ""},
      {{"-l"}, 0, "5=(none)", ""},
      {{"-lv"}, 0, "5=(none) 1=(none)", ""},  // an optional integer takes only digits or '-'
      {{"-vz"}, -1, "1=(none)", "prog: Unrecognized option: -z\n"},
      {{"-\xff"}, -1, "", "prog: Unrecognized option: -\xff\n"},  // never the end record
      // long options and abbreviations
      {{"--count=4"}, 0, "2=4", ""},
      {{"--count", "4"}, 0, "2=4", ""},
      {{"--count", "x"}, -1, "", "prog: Missing argument for option: --count\n"},
      {{"--count"}, -1, "", "prog: Missing argument for option: --count\n"},
      {{"--output", "-x"}, -1, "", "prog: Missing argument for option: --output\n"},
      {{"--output="}, 0, "3=", ""},
      {{"--COU=1"}, 0, "2=1", ""},
      {{"--fbb"}, 0, "7=(none)", ""},  // capitals of a mixed-case name
      {{"--fbbx"}, -1, "", "prog: Unrecognized option: --fbbx\n"},
      {{"--alph"}, -1, "", "prog: Ambiguous option: --alph\n"},
      {{"--alpha"},
       -1,
       "",
       "prog: Ambiguous option: --alpha\n"},  // two candidates before the exact one
      {{"--alphab"}, 0, "10=(none)", ""},
      {{"--a-b"}, 0, "13=(none)", ""},
      {{"--a-"}, 0, "13=(none)", ""},
      {{"--a-bc"}, -1, "", "prog: Unrecognized option: --a-bc\n"},
      {{"--alphabets"}, -1, "", "prog: Unrecognized option: --alphabets\n"},
      {{"--verbose-x"}, -1, "", "prog: Unrecognized option: --verbose-x\n"},
      {{"--verbose=ignored"}, 0, "1=(none)", ""},
      // prefixes
      {{"--enable-color"}, 0, "4=true", ""},
      {{"--DISABLE-color"}, 0, "4=false", ""},
      {{"--enable-color=yes"}, -1, "", "prog: Invalid argument for option: --enable-color=yes\n"},
      {{"--enable-count"}, -1, "", "prog: Invalid argument for option: --enable-count\n"},
      {{"--disable-verbose"}, 0, "1=(none)", ""},
      {{"--with-output"}, 0, "3=yes", ""},
      {{"--with-output=x"}, 0, "3=x", ""},
      {{"--without-color"}, 0, "4=no", ""},
      {{"--without-color=no"}, -1, "", "prog: Invalid argument for option: --without-color=no\n"},
      // storing
      {{"--color=maybe"}, -1, "4=maybe", "prog: Invalid argument for option: --color=maybe\n"},
      {{"-t"},
       -1,
       "8=(none)",
       "prog: Internal error parsing option: -t\n"},  // store without target
      {{"-k5"}, -1, "9=5", "prog: Unrecognized option: -k\n"},
  };
  for (const Case& c : cases) {
    trace_.clear();
    err_.str("");
    results_ = {{8, 1}};  // -t asks for a store into a record without target
    int result = parse(c.arguments);
    std::string label = c.arguments.empty() ? "" : c.arguments.front();
    EXPECT_EQ(result, c.result) << label;
    EXPECT_EQ(trace(), c.trace) << label;
    EXPECT_EQ(err_.str(), c.error) << label;
  }
}

TEST_F(OptionParserTest, StoresByKind) {
  struct Case {
    std::vector<std::string> arguments;
    int count, level, color;
    const char* output;
  };
  const Case cases[] = {
      {{"-n", "42"}, 42, 0, -1, nullptr},
      {{"-n", "2147483648"}, 2147483647, 0, -1, nullptr},  // saturates, no overflow
      {{"-n-99999999999"}, -2147483647 - 1, 0, -1, nullptr},
      {{"-n", "12abc"}, 12, 0, -1, nullptr},    // digits up to the first other character
      {{"-l", "-l", "-l"}, 0, 3, -1, nullptr},  // no value counts up
      {{"-l7", "-l"}, 0, 8, -1, nullptr},
      {{"-y"}, 0, 0, 1, nullptr},
      {{"--color=ON"}, 0, 0, 1, nullptr},
      {{"--color=Off"}, 0, 0, 0, nullptr},
      {{"--color="}, 0, 0, 1, nullptr},
      {{"-y", "FALSE"}, 0, 0, 0, nullptr},
      {{"-o", "a", "--output=b"}, 0, 0, -1, "b"},  // a later occurrence wins
  };
  for (const Case& c : cases) {
    count_ = 0;
    level_ = 0;
    color_ = -1;
    output_ = nullptr;
    EXPECT_EQ(parse(c.arguments), 0) << c.arguments.front();
    EXPECT_EQ(count_, c.count) << c.arguments.front();
    EXPECT_EQ(level_, c.level) << c.arguments.front();
    EXPECT_EQ(color_, c.color) << c.arguments.front();
    EXPECT_STREQ(output_, c.output) << c.arguments.front();
  }
}

TEST_F(OptionParserTest, TextPointsIntoTheArgumentsUnlessCopied) {
  ASSERT_EQ(parse({"--output=here", "--name", "joe"}), 0);
  EXPECT_EQ(output_, argv_[1] + 9);
  ASSERT_NE(name_, nullptr);
  EXPECT_STREQ(name_, "joe");
  EXPECT_NE(name_, argv_[3]);
  std::free(const_cast<char*>(name_));
}

TEST_F(OptionParserTest, CollectsWordsAndStopsAtDoubleDash) {
  ASSERT_EQ(parse({"one", "-v", "-", "two", "--", "-v", "--count", "three"}), 0);
  EXPECT_EQ(words_,
            (std::vector<std::string>{"prog", "one", "-", "two", "-v", "--count", "three"}));
  EXPECT_EQ(trace(), "1=(none)");
}

TEST_F(OptionParserTest, CallbackErrorsStopParsing) {
  results_ = {{1, -1}};
  EXPECT_EQ(parse({"-v", "-n", "3"}), 0);  // silent stop
  EXPECT_EQ(trace(), "1=(none)");
  EXPECT_EQ(err_.str(), "");

  trace_.clear();
  results_ = {{1, -42}};
  EXPECT_EQ(parse({"one", "-v", "two"}), -1);
  EXPECT_EQ(err_.str(), "prog: Internal options parsing error: #-42\n");
  EXPECT_EQ(words_, (std::vector<std::string>{"prog", "one"}));  // the words so far
}

TEST_F(OptionParserTest, QuietFlagSilencesTheDefaultHandler) {
  EXPECT_EQ(parse({"--nope"}, kParserNoErrorStream), -1);
  EXPECT_EQ(err_.str(), "");
}

TEST_F(OptionParserTest, WithoutCallbackEveryValueIsStored) {
  EXPECT_EQ(parse({"-n5", "-ofile"}, 0, false), 0);
  EXPECT_EQ(count_, 5);
  EXPECT_STREQ(output_, "file");
  EXPECT_EQ(parse({"-v"}, 0, false), -1);  // a flag without target cannot be stored
  EXPECT_EQ(err_.str(), "prog: Internal error parsing option: -v\n");
}

TEST_F(OptionParserTest, HelpLinesWithAndWithoutDefaults) {
  ASSERT_EQ(parse({}), 0);
  std::ostringstream plain;
  printOptionHelp(*state_, plain);
  const std::string expected =
      "  -v, --verbose                     Be chatty\n"
      "  -n, --count=#                     How many\n"
      "  -o, --output=ARG                  Where to write\n"
      "  -y, --color=yes|no                Colours\n"
      "  -l, --level[=#]                   Level\n"
      "                                    second line\n"
      "      --name=ARG                    Name\n";
  EXPECT_EQ(plain.str(), expected);

  count_ = 5;
  output_ = "out.txt";
  ASSERT_EQ(parse({}, kParserShowDefaults), 0);
  std::ostringstream defaults;
  printOptionHelp(*state_, defaults);
  EXPECT_NE(defaults.str().find("How many (Default: 5)\n"), std::string::npos);
  EXPECT_NE(defaults.str().find("Where to write (Default: \"out.txt\")\n"), std::string::npos);
  EXPECT_NE(defaults.str().find("second line\n"), std::string::npos);  // level 0: no default
  EXPECT_EQ(defaults.str().find("Level (Default"), std::string::npos);
}

TEST(OptionParserLeadTest, LongLeadsGetNoPadding) {
  int target = 0;
  std::vector<OptionRecord> table = {
      {'x', kOptionInteger, "a-very-long-option-name-indeed", &target, "Help", 1},
      endOfOptionsRecord(),
  };
  std::unique_ptr<OptionParserState> state;
  char program[] = "prog";
  char* argv[] = {program, nullptr};
  ASSERT_EQ(createOptionParser(state, 0, 1, argv, table.data(), nullptr, nullptr), 0);
  std::ostringstream out;
  printOptionHelp(*state, out);
  EXPECT_EQ(out.str(), "  -x, --a-very-long-option-name-indeed=#Help\n");
}

TEST(OptionParserEmptyTest, NoArgumentsAtAll) {
  std::vector<OptionRecord> table = {endOfOptionsRecord()};
  std::unique_ptr<OptionParserState> state;
  ASSERT_EQ(createOptionParser(state, 0, 0, nullptr, table.data(), nullptr, nullptr), 0);
  std::vector<std::string> words;
  EXPECT_EQ(parseCommandLine(*state, words), 0);
  EXPECT_EQ(words, std::vector<std::string>{""});
}

TEST(ToIntSaturatedTest, Table) {
  struct Case {
    const char* text;
    int value;
  };
  for (Case c : {Case{"0", 0}, Case{"  +17", 17}, Case{"-17x", -17}, Case{"", 0}, Case{"x1", 0},
                 Case{"2147483647", 2147483647}, Case{"2147483648", 2147483647},
                 Case{"-2147483648", -2147483647 - 1}, Case{"-2147483649", -2147483647 - 1},
                 Case{"99999999999999999999999999", 2147483647}}) {
    EXPECT_EQ(toIntSaturated(c.text), c.value) << c.text;
  }
  EXPECT_EQ(toIntSaturated(nullptr), 0);
}

}  // namespace
}  // namespace Quarn::CLI
