// The result as one comma- or tab-separated line for scripts ("csv", "tsv"),
// printed at the end of the run, optionally after a header line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/config/AppConfiguration.h"
#include "cli/output/BaseEventListener.h"
#include "cli/output/OutputterFactory.h"

namespace Quarn::Tachymark {

class CSVTSVOutputter : public PersistingOutputter {
 public:
  // `appConfig` outlives the outputter. Every CSV field is quoted; TSV fields
  // are separated by one tab.
  CSVTSVOutputter(const AppConfiguration* appConfig, OutputSettings settings, bool tabSeparated,
                  ConsoleOutput output);

  bool isTabSeparated() const { return tabSeparated_; }

  // One field's text: a field can neither end early nor span lines. Control
  // characters (tabs and line breaks among them) and ill-formed UTF-8 become
  // '?'; in CSV every double quote is doubled.
  std::string field(const std::string& text) const;

  // IEventListener
  // "[<local time>] [<level>] <message>" on standard error, whatever the level.
  void logMessage(unsigned level, const std::string& file, const std::string& function, int line,
                  const std::string& message) override;
  // Logs "Test failed to complete: <message>" as an error.
  void onTestFailed(const std::string& message) override;
  // A heading line and one line per server: id, sponsor, name, country, host.
  void showServerList(const std::vector<Config::Server>& servers) override;
  // The header line with the output-header option, then the result line.
  void onTestCompleted(const Result::TestResult& result) override;

  // PersistingOutputter
  // The label as a field (quotes doubled for CSV).
  std::string serverLabel() override;

 private:
  // One line of fields between the opening text, the separators and the closing text.
  std::string line(const std::vector<std::string>& fields) const;

  const AppConfiguration* appConfig_;
  const bool tabSeparated_;
};

// The format table's makers for "csv" and "tsv".
std::shared_ptr<IEventListener> makeCsvOutputter(const OutputterArguments& arguments);
std::shared_ptr<IEventListener> makeTsvOutputter(const OutputterArguments& arguments);

}  // namespace Quarn::Tachymark
