// The manual page stays true to the program: its OPTIONS section names exactly
// the options of the option table (hidden ones included), its formats and units
// are those of the usage text, its exit statuses those of the README's table,
// what it says of the precision and the progress update interval is what the
// option parser does, and its title carries the build's version and a date.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/log/CLILogger.h"
#include "cli/options/Options.h"
#include "cli/text/Units.h"
#include "platform/ExitStatus.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"
#include "support/cli/GoldenUsage.h"
#include "support/cli/ParsedOptions.h"
#include "tachymark/BuildSettings.h"

namespace Quarn::Tachymark {
namespace {

using Names = std::set<std::string>;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// A roff line as the reader sees it: no request name, font changes, quotes or
// escaped hyphens.
std::string plain(std::string line) {
  line = std::regex_replace(line, std::regex(R"(^\.[A-Z]+ ?)"), "");
  line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
  line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
  line = std::regex_replace(line, std::regex(R"(\\ )"), " ");
  return std::regex_replace(line, std::regex("\""), "");
}

// The page's sections by title, each a list of lines.
class ManPage {
 public:
  explicit ManPage(const std::string& text) {
    std::string section;
    for (const std::string& line : linesOf(text)) {
      if (line.rfind(".TH ", 0) == 0) title_ = line;
      if (line.rfind(".SH ", 0) == 0) {
        section = plain(line);
        continue;
      }
      if (!section.empty()) sections_[section].push_back(line);
    }
  }

  const std::string& title() const { return title_; }
  bool has(const std::string& section) const { return sections_.count(section) == 1; }

  // The tag line of every ".TP" entry of `section`, as plain text.
  std::vector<std::string> tags(const std::string& section) const {
    std::vector<std::string> found;
    const auto lines = sections_.find(section);
    if (lines == sections_.end()) return found;
    for (size_t i = 0; i + 1 < lines->second.size(); ++i) {
      if (lines->second[i] == ".TP") found.push_back(plain(lines->second[i + 1]));
    }
    return found;
  }
  // The plain text of the ".TP" entry of `section` whose tag holds `tag`, its
  // lines joined by blanks; empty when there is none.
  std::string entry(const std::string& section, const std::string& tag) const {
    std::string text;
    const auto lines = sections_.find(section);
    if (lines == sections_.end()) return text;
    const std::vector<std::string>& all = lines->second;
    for (size_t i = 0; i + 1 < all.size(); ++i) {
      if (all[i] != ".TP" || plain(all[i + 1]).find(tag) == std::string::npos) continue;
      for (size_t j = i + 2; j < all.size() && all[j] != ".TP"; ++j) {
        text += (text.empty() ? "" : " ") + plain(all[j]);
      }
      break;
    }
    return text;
  }
  // The plain text of `section`.
  std::string body(const std::string& section) const {
    std::string text;
    const auto lines = sections_.find(section);
    if (lines == sections_.end()) return text;
    for (const std::string& line : lines->second) text += plain(line) + "\n";
    return text;
  }

 private:
  std::string title_;
  std::map<std::string, std::vector<std::string>> sections_;
};

const ManPage& manPage() {
  static const ManPage page(readFile(TACHYMARK_MAN_PAGE_PATH));
  return page;
}

// Every match of `pattern`'s first group in `text`.
Names matches(const std::string& text, const std::string& pattern) {
  Names found;
  const std::regex expression(pattern);
  for (std::sregex_iterator it(text.begin(), text.end(), expression), end; it != end; ++it) {
    found.insert((*it)[1].str());
  }
  return found;
}

// Comma-separated names after the first colon of `line`, up to its end.
Names listAfterColon(const std::string& line) {
  Names names;
  std::istringstream list(line.substr(line.find(':') + 1));
  for (std::string name; std::getline(list, name, ',');) {
    name = std::regex_replace(name, std::regex(R"(^\s+|\s+$|\s*\(default\))"), "");
    if (!name.empty()) names.insert(name);
  }
  return names;
}

std::string listed(const Names& names) {
  std::string text;
  for (const std::string& name : names) text += " " + name;
  return text.empty() ? " (none)" : text;
}

Names difference(const Names& a, const Names& b) {
  Names only;
  for (const std::string& name : a) {
    if (b.count(name) == 0) only.insert(name);
  }
  return only;
}

TEST(ManPageTest, TitleCarriesTheVersionAndADateAndEverySectionIsThere) {
  EXPECT_NE(manPage().title().find(std::string("tachymark ") + BuildSettings::kVersion),
            std::string::npos)
      << manPage().title();
  // The date is fixed with the version, so that builds of one version make one page.
  EXPECT_TRUE(
      std::regex_search(manPage().title(), std::regex(R"(^\.TH TACHYMARK 1 "20\d\d-\d\d-\d\d" )")))
      << manPage().title();
  for (const char* section :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTPUT FORMATS", "UNITS", "EXIT STATUS",
        "FILES", "ENVIRONMENT", "COPYRIGHT", "SEE ALSO"}) {
    EXPECT_TRUE(manPage().has(section)) << section;
  }
}

// An option added to the table without its entry fails here, and so does an
// entry whose option has gone.
TEST(ManPageTest, OptionsAreThoseOfTheOptionTable) {
  Options options("tachymark");
  options.defineOptionsForProgram();
  Names table;
  for (const CLI::OptionRecord& record : options.getOptionTable()) {
    if (record.longName != nullptr) table.insert(std::string("--") + record.longName);
    if (record.shortLetter > 32 && record.shortLetter < 127) {
      table.insert(std::string("-") + static_cast<char>(record.shortLetter));
    }
  }
  ASSERT_GT(table.size(), 20u);

  Names page;
  for (const std::string& tag : manPage().tags("OPTIONS")) {
    for (const std::string& name : matches(tag, R"((--[a-z][a-z-]*[a-z]))")) page.insert(name);
    for (const std::string& name : matches(tag, R"((?:^|[ ,])(-[A-Za-z])(?![A-Za-z-]))")) {
      page.insert(name);
    }
  }
  EXPECT_EQ(page, table) << "in the table only:" << listed(difference(table, page))
                         << "\non the page only:" << listed(difference(page, table));
}

TEST(ManPageTest, FormatsAndUnitsAreThoseOfTheUsageText) {
  Names usageFormats;
  Names usageUnits;
  bool inUnits = false;
  for (const std::string& line : linesOf(Testing::goldenUsage())) {
    if (line.rfind(" Valid output formats:", 0) == 0) usageFormats = listAfterColon(line);
    if (line.rfind(" Valid units", 0) == 0) {
      inUnits = true;
      continue;
    }
    if (inUnits && line.find(':') != std::string::npos) {
      for (const std::string& unit : listAfterColon(line)) usageUnits.insert(unit);
    }
  }
  ASSERT_GE(usageFormats.size(), 6u);
  ASSERT_EQ(usageUnits.size(), 18u);

  Names pageFormats;
  for (const std::string& tag : manPage().tags("OUTPUT FORMATS")) {
    for (const std::string& name : listAfterColon(":" + tag)) pageFormats.insert(name);
  }
  // The page also names "legacy", which the usage text leaves out.
  EXPECT_EQ(difference(usageFormats, pageFormats), Names{})
      << "on the page:" << listed(pageFormats);
  EXPECT_EQ(difference(pageFormats, usageFormats), Names{"legacy"});

  Names pageUnits;
  const std::vector<std::string> unitLines = linesOf(manPage().body("UNITS"));
  for (const std::string& line : unitLines) {
    if (line.empty() || line.back() == ':' || line == "TP") continue;
    for (const std::string& unit : listAfterColon(":" + line)) pageUnits.insert(unit);
  }
  EXPECT_EQ(pageUnits, usageUnits) << "on the page:" << listed(pageUnits);
}

TEST(ManPageTest, ExitStatusesAreThoseOfTheReadmeAndTheCode) {
  const std::string readme = readFile(std::string(TACHYMARK_SOURCE_DIR) + "/README.md");
  const size_t table = readme.find("## Exit statuses");
  ASSERT_NE(table, std::string::npos);
  const std::string section = readme.substr(table, readme.find("\n## ", table + 1) - table);
  const Names documented = matches(section, R"(\n\| ([0-9]+) \|)");
  ASSERT_GE(documented.size(), 7u);

  Names page;
  for (const std::string& tag : manPage().tags("EXIT STATUS")) page.insert(tag);
  EXPECT_EQ(page, documented);

  // The statuses the code names, as a shell sees them.
  Names named;
  for (const ExitStatus status : kExitStatuses) named.insert(std::to_string(status % 256));
  EXPECT_EQ(named, documented) << "named in platform/ExitStatus.h:" << listed(named);
}

// What the parser makes of `arguments` in this process, as main parses them,
// with the log lines it writes (to a console logger of its own); only for
// command lines that do not end the process.
struct Parsed {
  int precision;
  int updateRate;
  UnitSpec unit;
  std::string err;
};

Parsed parsed(const std::vector<std::string>& arguments) {
  std::ostringstream out, err;
  CLI::installCliLogger(std::make_shared<Posix::SystemClock>(),
                        std::make_shared<Posix::ThreadFactory>());
  CLI::getCliLogger()->setStreams(&out, &err);
  const Testing::ParsedOptions options(arguments);
  CLI::getCliLogger()->setStreams(&std::cout, &std::cerr);
  return {options.get()->getPrecision(), options.get()->getProgressUpdateRate(),
          options.get()->getUnit(), err.str()};
}

int firstNumber(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return -1;
  return std::stoi(match[1].str());
}

// The range, the default, the replacement with its warning and the value that
// is no number: each as the page says it, held against the parser.
TEST(ManPageTest, PrecisionIsWhatTheParserDoes) {
  const std::string text = manPage().entry("OPTIONS", "--precision");
  ASSERT_FALSE(text.empty());
  SCOPED_TRACE(text);
  std::smatch range;
  ASSERT_TRUE(std::regex_search(text, range, std::regex(R"((\d) to (\d) \(default (\d)\))")));
  const int lowest = std::stoi(range[1].str());
  const int highest = std::stoi(range[2].str());
  const int standard = std::stoi(range[3].str());
  const int replacement =
      firstNumber(text, R"(outside \d to \d is replaced by (\d) with a warning)");
  const int noNumber = firstNumber(text, R"(--precision=x shows (\d) decimals)");
  ASSERT_GE(replacement, 0);
  ASSERT_GE(noNumber, 0);
  // Of the figures shown, only the speeds take it.
  EXPECT_NE(text.find("Decimals of the speeds"), std::string::npos);

  EXPECT_EQ(parsed({}).precision, standard);
  for (int inside : {lowest, highest}) {
    const Parsed result = parsed({"--precision=" + std::to_string(inside), "-v"});
    EXPECT_EQ(result.precision, inside);
    EXPECT_EQ(result.err, "");
    // The speeds show that many decimals.
    const std::string speed = formatRate(result.unit, 12345678);
    const size_t point = speed.find('.');
    EXPECT_EQ(point == std::string::npos ? 0 : speed.find(' ') - point - 1,
              static_cast<size_t>(inside))
        << speed;
  }
  for (int outside : {lowest - 1, highest + 1}) {
    const Parsed result = parsed({"--precision=" + std::to_string(outside), "-v"});
    EXPECT_EQ(result.precision, replacement) << outside;
    EXPECT_NE(result.err.find("[warning] Invalid precision [" + std::to_string(outside) + "]"),
              std::string::npos)
        << result.err;
    // Without -v the warning is not shown.
    EXPECT_EQ(parsed({"--precision=" + std::to_string(outside)}).err, "");
  }
  const Parsed letters = parsed({"--precision=x", "-v"});
  EXPECT_EQ(letters.precision, noNumber);
  EXPECT_EQ(letters.err, "");                          // without a warning
  EXPECT_EQ(parsed({"--precision=3x"}).precision, 3);  // its leading digits
}

// Every "N gives M ms" (and "N and N' give M ms") of the page, the clamping
// and the rate of a value that is no number, held against the parser: the
// engine steps by 1000 ms over the whole updates per second it is given.
TEST(ManPageTest, ProgressUpdateIntervalIsWhatTheParserDoes) {
  const std::string text = manPage().entry("OPTIONS", "--progress-update-interval");
  ASSERT_FALSE(text.empty());
  SCOPED_TRACE(text);
  auto stepMillis = [](const std::string& value) {
    const int rate = parsed({"--progress-update-interval=" + value}).updateRate;
    return rate > 0 ? 1000 / rate : -1;
  };
  const std::regex example(R"(((?:\d+ and )?\d+) gives? (\d+) ms)");
  int examples = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), example), end; it != end; ++it) {
    std::istringstream values(std::regex_replace((*it)[1].str(), std::regex(" and "), " "));
    for (std::string value; values >> value; ++examples) {
      EXPECT_EQ(stepMillis(value), std::stoi((*it)[2].str())) << value;
    }
  }
  EXPECT_GE(examples, 4);
  std::smatch clamped;
  ASSERT_TRUE(
      std::regex_search(text, clamped, std::regex(R"((\d+) counts as (\d+), (\d+) as (\d+)\))")));
  EXPECT_EQ(stepMillis(clamped[1].str()), stepMillis(clamped[2].str()));
  EXPECT_EQ(stepMillis(clamped[3].str()), stepMillis(clamped[4].str()));
  const int unparsed = firstNumber(text, R"(not a number gives (\d+) updates a second)");
  EXPECT_EQ(parsed({"--progress-update-interval=x"}).updateRate, unparsed);
  // Without the option the parser leaves the configuration's rate (0: not given).
  EXPECT_EQ(parsed({}).updateRate, 0);
}

}  // namespace
}  // namespace Quarn::Tachymark
