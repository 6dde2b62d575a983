#include "cli/options/Options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/regex.hpp>

#include "cli/log/CLILogger.h"
#include "cli/system/Version.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"
#include "support/cli/GoldenUsage.h"
#include "support/cli/RunProgram.h"
#include "support/platform/Prerequisites.h"

namespace Quarn::Tachymark {
namespace {

using Testing::goldenUsage;

// The usage text without the option list: what a rejected unit name prints.
std::string shortUsage() {
  const std::string& full = goldenUsage();
  const std::string usageLine = "Usage: tachymark [<options>]\n";
  size_t listStart = full.find(usageLine) + usageLine.size();
  size_t listEnd = full.find("\n Valid output formats");
  return full.substr(0, listStart) + full.substr(listEnd);
}

std::string banner() {
  return "Tachymark by Quarn " + getVersionWithCommit() + " " + getBuildPlatform() +
         "\n\nThe official command line client for testing the speed and performance\n"
         "of your internet connection.\n";
}

// Empty when the texts are equal, else the first line where they differ, so a
// mismatch of a whole usage text stays readable.
std::string firstDifference(const std::string& actual, const std::string& expected) {
  if (actual == expected) return "";
  std::vector<std::string> got, want;
  boost::split(got, actual, boost::is_any_of("\n"));
  boost::split(want, expected, boost::is_any_of("\n"));
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    std::string a = i < got.size() ? got[i] : "(end)";
    std::string b = i < want.size() ? want[i] : "(end)";
    if (a != b)
      return "line " + std::to_string(i + 1) + ": got \"" + a + "\", expected \"" + b + "\"";
  }
  return "texts differ";
}

// Log lines lose their time stamp, so whole error streams compare exactly.
std::string withoutTimestamps(const std::string& text) {
  static const boost::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
  return boost::regex_replace(text, stamp, "");
}

const char* unitName(const UnitSpec& unit) {
  for (const char* name : {"bps", "kbps", "Mbps", "Gbps", "kibps", "Mibps", "Gibps", "B/s", "kB/s",
                           "MB/s", "GB/s", "kiB/s", "MiB/s", "GiB/s", "auto-binary-bytes",
                           "auto-decimal-bytes", "auto-binary-bits", "auto-decimal-bits"}) {
    UnitSpec probe(9, 9, 9, 0);
    parseUnit(probe, name);
    if (probe.getBase() == unit.getBase() && probe.getBits() == unit.getBits() &&
        probe.getScale() == unit.getScale()) {
      return name;
    }
  }
  return "?";
}

// Every field that differs from its start value, in table order, plus the console mask.
std::string summary(const Options& options, uint8_t mask) {
  std::vector<std::string> parts;
  auto text = [](const char* value) { return std::string(value ? value : "(none)"); };
  if (options.getListServers()) parts.push_back("servers");
  if (options.getServerChosen()) parts.push_back("chosen");
  if (options.getInterfaceName()) parts.push_back("interface=" + text(options.getInterfaceName()));
  if (options.getBindAddress()) parts.push_back("ip=" + text(options.getBindAddress()));
  if (options.getFormat("") != "") parts.push_back("format=" + options.getFormat(""));
  if (options.getProgressUpdateRate() != 0) {
    parts.push_back("rate=" + std::to_string(options.getProgressUpdateRate()));
  }
  if (options.getServerHost()) parts.push_back("host=" + text(options.getServerHost()));
  if (options.getPrecision() != 2)
    parts.push_back("precision=" + std::to_string(options.getPrecision()));
  if (options.getUnit().getPrecision() != options.getPrecision())
    parts.push_back("unit precision differs");
  if (std::string(unitName(options.getUnit())) != "Mbps") {
    parts.push_back(std::string("unit=") + unitName(options.getUnit()));
  }
  if (options.getServerId() != -1) parts.push_back("id=" + std::to_string(options.getServerId()));
  if (options.getTraceLevel() != -1)
    parts.push_back("trace=" + std::to_string(options.getTraceLevel()));
  if (options.getProgress() != -1)
    parts.push_back("progress=" + std::to_string(options.getProgress()));
  if (!options.getCaCertificatePath().empty())
    parts.push_back("ca=" + options.getCaCertificatePath());
  if (options.getAcceptGdpr()) parts.push_back("gdpr");
  if (options.getOutputHeader()) parts.push_back("header");
  if (options.getSelectionDetails()) parts.push_back("details");
  if (options.getDeltaPerf()) parts.push_back("delta");
  if (options.getVerbosity() != 0) parts.push_back("v=" + std::to_string(options.getVerbosity()));
  if (mask != 8) parts.push_back("mask=" + std::to_string(mask));
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : " ") + part;
  return joined;
}

std::vector<std::string> words(const std::string& commandLine) {
  std::vector<std::string> result;
  if (commandLine.empty()) return result;
  boost::split(result, commandLine, boost::is_any_of(" "));
  return result;
}

enum class Output { kNone, kUsage, kShortUsage, kBanner };

constexpr int kParsed = -1;  // the command line is parsed and main goes on

struct CommandLine {
  const char* arguments;  // split at blanks
  int status;             // kParsed, or the status the process ends with
  Output out;             // what standard output holds when it ends
  const char* fields;     // kParsed: the summary of the parsed fields
  const char* err;        // standard error without time stamps
};

const CommandLine kCommandLines[] = {
    // defaults; words that are no options are ignored; after "--" everything is a word
    {"", kParsed, Output::kNone, "", ""},
    {"word - other", kParsed, Output::kNone, "", ""},
    {"-- -h", kParsed, Output::kNone, "", ""},
    // help and version
    {"-h", 0, Output::kUsage, nullptr, ""},
    {"--help", 0, Output::kUsage, nullptr, ""},
    {"--HELP", 0, Output::kUsage, nullptr, ""},
    {"--Help", 0, Output::kUsage, nullptr, ""},
    {"--disable-help", 0, Output::kUsage, nullptr, ""},  // a flag ignores the prefix
    {"-vh", 0, Output::kUsage, nullptr, ""},
    {"-V", 0, Output::kBanner, nullptr, ""},
    {"--vers", 0, Output::kBanner, nullptr, ""},
    // long names: ambiguous, exact, abbreviated
    {"--serv", 255, Output::kUsage, nullptr, "tachymark: Ambiguous option: --serv\n"},
    {"--server", 255, Output::kUsage, nullptr, "tachymark: Ambiguous option: --server\n"},
    {"--servers", kParsed, Output::kNone, "servers", ""},
    {"--sel-det", kParsed, Output::kNone, "details", ""},
    {"--nothing", 255, Output::kUsage, nullptr, "tachymark: Unrecognized option: --nothing\n"},
    {"--p", 255, Output::kUsage, nullptr, "tachymark: Ambiguous option: --p\n"},
    {"--progress-u=300", kParsed, Output::kNone, "rate=3", ""},
    // short groups
    {"-vvv", kParsed, Output::kNone, "v=3 mask=14", ""},
    {"-v", kParsed, Output::kNone, "v=1 mask=12", ""},
    {"-v -v", kParsed, Output::kNone, "v=2 mask=14", ""},
    {"-vx", 255, Output::kUsage, nullptr, "tachymark: Unrecognized option: -x\n"},
    {"-LaB", kParsed, Output::kNone, "servers unit=auto-binary-bytes", ""},
    // precision
    {"-P3", kParsed, Output::kNone, "precision=3", ""},
    {"-P 3", kParsed, Output::kNone, "precision=3", ""},
    {"--precision=3", kParsed, Output::kNone, "precision=3", ""},
    {"-P x", 255, Output::kUsage, nullptr, "tachymark: Missing argument for option: -P\n"},
    {"-P", 255, Output::kUsage, nullptr, "tachymark: Missing argument for option: -P\n"},
    {"-P -1", 255, Output::kUsage, nullptr, "tachymark: Missing argument for option: -P\n"},
    {"-P 0", kParsed, Output::kNone, "precision=0", ""},
    {"-P 8", kParsed, Output::kNone, "precision=8", ""},
    {"-P 9", kParsed, Output::kNone, "", ""},  // the warning needs -v to show
    {"-P 9 -v", kParsed, Output::kNone, "v=1 mask=12",
     "[warning] Invalid precision [9] specified, using 2.\n"},
    {"-P-1 -v", kParsed, Output::kNone, "v=1 mask=12",
     "[warning] Invalid precision [-1] specified, using 2.\n"},
    {"--precision=99999999999 -v", kParsed, Output::kNone, "v=1 mask=12",
     "[warning] Invalid precision [2147483647] specified, using 2.\n"},
    {"--precision=-99999999999 -v", kParsed, Output::kNone, "v=1 mask=12",
     "[warning] Invalid precision [-2147483648] specified, using 2.\n"},
    // progress
    {"-p no", kParsed, Output::kNone, "progress=0", ""},
    {"-p -v", kParsed, Output::kNone, "progress=1 v=1 mask=12", ""},
    {"-p", kParsed, Output::kNone, "progress=1", ""},
    {"--progress=maybe", 255, Output::kUsage, nullptr,
     "tachymark: Invalid argument for option: --progress=maybe\n"},
    {"-p maybe", 255, Output::kUsage, nullptr, "tachymark: Invalid argument for option: -p\n"},
    {"--enable-progress", kParsed, Output::kNone, "progress=1", ""},
    {"--disable-progress", kParsed, Output::kNone, "progress=0", ""},
    {"--enable-precision", 255, Output::kUsage, nullptr,
     "tachymark: Invalid argument for option: --enable-precision\n"},
    {"--without-progress", kParsed, Output::kNone, "progress=0", ""},
    {"--without-progress=yes", 255, Output::kUsage, nullptr,
     "tachymark: Invalid argument for option: --without-progress=yes\n"},
    {"--with-progress", kParsed, Output::kNone, "progress=1", ""},
    {"--progress-update-interval 50", kParsed, Output::kNone, "rate=10", ""},
    {"--progress-update-interval=5000", kParsed, Output::kNone, "rate=1", ""},
    {"--progress-update-interval=333", kParsed, Output::kNone, "rate=3", ""},
    {"--progress-update-interval=1x", kParsed, Output::kNone, "rate=60", ""},
    {"--progress-update-interval", 255, Output::kUsage, nullptr,
     "tachymark: Missing argument for option: --progress-update-interval\n"},
    // server choice
    {"-s 1", kParsed, Output::kNone, "chosen id=1", ""},
    {"--serverid=7", kParsed, Output::kNone, "chosen id=7", ""},
    {"-s 0", kParsed, Output::kNone, "chosen id=0", ""},
    {"-s 99999999999", kParsed, Output::kNone, "", ""},  // beyond int: the choice is dropped
    {"-o example.test", kParsed, Output::kNone, "chosen host=example.test", ""},
    {"-s 1 -o h", 1, Output::kUsage, nullptr,
     "[error] Only one server selection can be specified\n\n"},
    {"-o h -s 1", 1, Output::kUsage, nullptr,
     "[error] Only one server selection can be specified\n\n"},
    {"-s 1 --serverid 2", 1, Output::kUsage, nullptr,
     "[error] Only one server selection can be specified\n\n"},
    {"-s 12x -o h", kParsed, Output::kNone, "chosen host=h",
     ""},  // the failed id releases the choice
    // units
    {"-u kB/s", kParsed, Output::kNone, "unit=kB/s", ""},
    {"--unit=Gibps -P 0", kParsed, Output::kNone, "precision=0 unit=Gibps", ""},
    {"-a", kParsed, Output::kNone, "unit=auto-decimal-bits", ""},
    {"-A", kParsed, Output::kNone, "unit=auto-decimal-bytes", ""},
    {"-b", kParsed, Output::kNone, "unit=auto-binary-bits", ""},
    {"-B -u bps", kParsed, Output::kNone, "unit=bps", ""},  // the later choice wins
    {"-u mbps", 117, Output::kShortUsage, nullptr, ""},
    {"-u", 117, Output::kShortUsage, nullptr, ""},
    {"-u -v", 117, Output::kShortUsage, nullptr, ""},
    {"--unit", 117, Output::kShortUsage, nullptr, ""},
    {"--unit=", 117, Output::kShortUsage, nullptr, ""},
    // trace level
    {"--tracelevel 1", kParsed, Output::kNone, "trace=1 mask=14",
     "Use of this flag is deprecated. Please see the '-v' flag.\n[info] Trace level set to 1\n"},
    {"--tracelevel 2", kParsed, Output::kNone, "trace=2 mask=12",
     "Use of this flag is deprecated. Please see the '-v' flag.\n"},
    {"--tracelevel=x", kParsed, Output::kNone, "trace=2 mask=12",
     "Use of this flag is deprecated. Please see the '-v' flag.\n"},
    {"--tracelevel 0 -v", kParsed, Output::kNone, "trace=0 v=1 mask=12",
     "Use of this flag is deprecated. Please see the '-v' flag.\n"},
    {"-v --tracelevel 0", kParsed, Output::kNone, "v=1 mask=12",
     "Use of this flag is deprecated. Please see the '-v' flag.\n"
     "Found use of -v flag - ignoring trace level.\n"},
    {"--tracelevel 5", 2, Output::kUsage, nullptr,
     "Use of this flag is deprecated. Please see the '-v' flag.\n"
     "[error] Specified invalid trace level number 5\n"},
    {"--tracelevel=-3", 2, Output::kUsage, nullptr,
     "Use of this flag is deprecated. Please see the '-v' flag.\n"
     "[error] Specified invalid trace level number -3\n"},
    // the remaining options
    {"-I eth0 -i 10.0.0.1", kParsed, Output::kNone, "interface=eth0 ip=10.0.0.1", ""},
    {"-fjson", kParsed, Output::kNone, "format=json", ""},
    {"--format", 255, Output::kUsage, nullptr,
     "tachymark: Missing argument for option: --format\n"},
    {"--ca-certificate /etc/ca.pem", kParsed, Output::kNone, "ca=/etc/ca.pem", ""},
    {"--accept-gdpr --output-header --delta-perf", kParsed, Output::kNone, "gdpr header delta", ""},
};

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CLI::installCliLogger(std::make_shared<Posix::SystemClock>(),
                          std::make_shared<Posix::ThreadFactory>());
    CLI::getCliLogger()->setStreams(&out_, &err_);
  }
  void TearDown() override { CLI::getCliLogger()->setStreams(&std::cout, &std::cerr); }

  // Parses in this process, as main does; only for command lines that do not end it.
  void parseInto(Options& options, const std::vector<std::string>& arguments) {
    storage_ = {"tachymark"};
    storage_.insert(storage_.end(), arguments.begin(), arguments.end());
    argv_.clear();
    for (std::string& s : storage_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
    options.setStreams(&out_, &err_);
    options.defineOptionsForProgram();
    options.parse(
        static_cast<int>(storage_.size()), argv_.data(),
        [&options](CLI::OptionParserState& state, const CLI::OptionRecord& record,
                   const char* value) { return options.handleOption(&state, record, value); });
  }
  void parse(const std::vector<std::string>& arguments) { parseInto(options_, arguments); }

  std::ostringstream out_, err_;
  std::vector<std::string> storage_;  // the argument vector the options point into
  std::vector<char*> argv_;
  Options options_{"tachymark"};
};

TEST_F(OptionsTest, CommandLineTable) {
  for (const CommandLine& row : kCommandLines) {
    SCOPED_TRACE(std::string("tachymark ") + row.arguments);
    if (row.status == kParsed) {
      // A fresh object and logger per row: every row starts from the start values.
      Options fresh("tachymark");
      out_.str("");
      err_.str("");
      CLI::installCliLogger(std::make_shared<Posix::SystemClock>(),
                            std::make_shared<Posix::ThreadFactory>());
      CLI::getCliLogger()->setStreams(&out_, &err_);
      parseInto(fresh, words(row.arguments));
      EXPECT_EQ(summary(fresh, CLI::getCliLogger()->mask()), row.fields);
      EXPECT_EQ(out_.str(), "");
      EXPECT_EQ(withoutTimestamps(err_.str()), row.err);
      continue;
    }

    TACHYMARK_REQUIRE(kUserNamespace);
    Testing::ProgramResult result = Testing::runProgram(words(row.arguments));
    ASSERT_NE(result.status, Testing::kNamespaceFailure) << "cannot run unshare";
    EXPECT_EQ(result.status, row.status);
    switch (row.out) {
      case Output::kUsage:
        EXPECT_EQ(firstDifference(result.out, goldenUsage()), "");
        break;
      case Output::kShortUsage:
        EXPECT_EQ(firstDifference(result.out, shortUsage()), "");
        break;
      case Output::kBanner:
        EXPECT_EQ(firstDifference(result.out, banner()), "");
        break;
      case Output::kNone:
        EXPECT_EQ(result.out, "");
        break;
    }
    EXPECT_EQ(withoutTimestamps(result.err), row.err);
  }
}

TEST_F(OptionsTest, UsageTextMatchesTheGoldenFileByteForByte) {
  TACHYMARK_REQUIRE(kUserNamespace);
  Testing::ProgramResult result = Testing::runProgram({"-h"});
  ASSERT_NE(result.status, Testing::kNamespaceFailure) << "cannot run unshare";
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(firstDifference(result.out, goldenUsage()), "");
  EXPECT_TRUE(result.out == goldenUsage());  // byte for byte, line ends included
  // The curly quotes of the unit help are UTF-8.
  EXPECT_NE(goldenUsage().find("for \xE2\x80\x98human-readable\xE2\x80\x99 output format"),
            std::string::npos);
}

TEST_F(OptionsTest, VersionBannerHasFourLines) {
  TACHYMARK_REQUIRE(kUserNamespace);
  Testing::ProgramResult result = Testing::runProgram({"-V"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, banner());
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 4);
}

TEST_F(OptionsTest, PrecisionReachesTheUnitAfterAnyUnitOption) {
  parse({"-P", "5", "-u", "kbps"});
  EXPECT_EQ(options_.getUnit().getPrecision(), 5);
  EXPECT_EQ(formatRate(options_.getUnit(), 1000), "8.00000 kbps");
}

TEST_F(OptionsTest, FormatFallsBackToTheGivenDefault) {
  parse({});
  EXPECT_EQ(options_.getFormat("human-readable"), "human-readable");
  EXPECT_EQ(options_.getProgramName(), "tachymark");
}

TEST_F(OptionsTest, TableOrderAndHiddenRecords) {
  options_.defineOptionsForProgram();
  const auto& table = options_.getOptionTable();
  ASSERT_EQ(table.size(), 24u);
  EXPECT_STREQ(table.front().longName, "serverid");
  EXPECT_EQ(table.front().help, nullptr);
  EXPECT_STREQ(table.back().longName, "accept-gdpr");
  EXPECT_EQ(table.back().help, nullptr);
  int hidden = 0;
  for (const CLI::OptionRecord& record : table) hidden += record.help == nullptr ? 1 : 0;
  EXPECT_EQ(hidden, 4);  // serverid, tracelevel, delta-perf, accept-gdpr
}

TEST_F(OptionsTest, SourceBindingFromTheBindingOptions) {
  struct Case {
    std::vector<std::string> arguments;
    uint32_t kind;
    const char* text;
  };
  const Case cases[] = {
      {{}, SourceBinding::kNone, ""},
      {{"-I", "eth0"}, SourceBinding::kInterface, "eth0"},
      {{"--ip=192.0.2.7"}, SourceBinding::kAddress, "192.0.2.7"},
      {{"-i", "192.0.2.7", "-i", "::1"}, SourceBinding::kAddress, "::1"},
  };
  for (const Case& c : cases) {
    Options options("tachymark");
    parseInto(options, c.arguments);
    EXPECT_EQ(options.getSourceBinding(), SourceBinding(c.kind, c.text)) << c.text;
  }
}

TEST_F(OptionsTest, BothBindingOptionsEndWithStatusThree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  parse({"-I", "eth0", "-i", "192.0.2.7"});
  EXPECT_EXIT(
      {
        CLI::getCliLogger()->setStreams(&std::cout, &std::cerr);
        options_.setStreams(&std::cout, &std::cerr);
        options_.getSourceBinding();
      },
      ::testing::ExitedWithCode(3),
      "\\[error\\] Bind to address and bind to interface options are mutually exclusive\\.");
}

TEST_F(OptionsTest, SpecifiedServerFromTheServerOptions) {
  struct Case {
    std::vector<std::string> arguments;
    int32_t id;
    const char* host;
  };
  const Case cases[] = {
      {{}, -1, ""},
      {{"-o", "speed.example.test"}, -1, "speed.example.test"},
      {{"-s", "42"}, 42, ""},
      {{"--serverid=7"}, 7, ""},
      {{"-s", "12x"}, -1, ""},  // the failed id left the choice to server selection
  };
  for (const Case& c : cases) {
    Options options("tachymark");
    parseInto(options, c.arguments);
    Config::Server server = options.getSpecifiedServer();
    EXPECT_EQ(server.id, c.id) << c.host;
    EXPECT_EQ(server.host, c.host);
    EXPECT_EQ(server.port, Config::Server().port);
  }
}

TEST_F(OptionsTest, ServerIdOfZeroOrBelowIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* id : {"0", "-3"}) {
    Options options("tachymark");
    parseInto(options, {"--server-id=" + std::string(id)});
    EXPECT_EXIT(
        {
          CLI::getCliLogger()->setStreams(&std::cout, &std::cerr);
          setEngineLogger(CLI::getCliLogger());
          options.getSpecifiedServer();
        },
        ::testing::ExitedWithCode(2),
        "\\[error\\] Configuration - Specified invalid server ID number \\(InvalidServerId\\)")
        << id;
  }
}

TEST(ParseDecimalIntTest, Table) {
  struct Case {
    const char* text;
    bool parses;
    int value;
  };
  for (Case c :
       {Case{"12", true, 12}, Case{"-12", true, -12}, Case{"+7", true, 7},
        Case{"2147483647", true, 2147483647}, Case{"-2147483648", true, -2147483647 - 1},
        Case{"2147483648", false, 0}, Case{"", false, 0}, Case{"-", false, 0}, Case{" 1", false, 0},
        Case{"1 ", false, 0}, Case{"12x", false, 0}, Case{"0x10", false, 0}}) {
    int value = 0;
    EXPECT_EQ(parseDecimalInt(c.text, value), c.parses) << c.text;
    if (c.parses) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  int value = 0;
  EXPECT_FALSE(parseDecimalInt(nullptr, value));
}

}  // namespace
}  // namespace Quarn::Tachymark
