// The manual page stays true to the program: its OPTIONS section names exactly
// the options of the option table (hidden ones included), its formats and units
// are those of the usage text, its exit statuses those of the README's table,
// and its title carries the build's version.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options/Options.h"
#include "support/cli/GoldenUsage.h"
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

TEST(ManPageTest, TitleCarriesTheVersionAndEverySectionIsThere) {
  EXPECT_NE(manPage().title().find(std::string("tachymark ") + BuildSettings::kVersion),
            std::string::npos)
      << manPage().title();
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTPUT FORMATS",
                              "UNITS", "EXIT STATUS", "FILES", "ENVIRONMENT"}) {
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

TEST(ManPageTest, ExitStatusesAreThoseOfTheReadme) {
  const std::string readme = readFile(std::string(TACHYMARK_SOURCE_DIR) + "/README.md");
  const size_t table = readme.find("## Exit statuses");
  ASSERT_NE(table, std::string::npos);
  const std::string section = readme.substr(table, readme.find("\n## ", table + 1) - table);
  const Names documented = matches(section, R"(\n\| ([0-9]+) \|)");
  ASSERT_GE(documented.size(), 7u);

  Names page;
  for (const std::string& tag : manPage().tags("EXIT STATUS")) page.insert(tag);
  EXPECT_EQ(page, documented);
}

}  // namespace
}  // namespace Quarn::Tachymark
