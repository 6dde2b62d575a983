#include "cli/output/CSVTSVOutputter.h"

#include <ostream>
#include <sstream>

#include <boost/algorithm/string/replace.hpp>

#include "cli/text/TerminalText.h"
#include "platform/Logger.h"

namespace Quarn::Tachymark {
namespace {

// The standard stream's default form: integers in decimal, doubles with six
// significant digits.
template <typename T>
std::string plain(T value) {
  std::ostringstream stream;
  // An integer 1234567 stays whole, while the same value as a double becomes 1.23457e+06.
  stream << value;
  return stream.str();
}

}  // namespace

CSVTSVOutputter::CSVTSVOutputter(const AppConfiguration* appConfig, OutputSettings settings,
                                 bool tabSeparated, ConsoleOutput output)
    : PersistingOutputter(std::move(settings), std::move(output)),
      appConfig_(appConfig),
      tabSeparated_(tabSeparated) {}

std::string CSVTSVOutputter::field(const std::string& text) const {
  std::string safe = CLI::terminalSafe(text);
  // A bare quote would end a CSV field early, so 5" disk becomes 5"" disk; tab-separated fields
  // carry no quotes and need no doubling.
  if (!tabSeparated_) boost::algorithm::replace_all(safe, "\"", "\"\"");
  return safe;
}

std::string CSVTSVOutputter::line(const std::vector<std::string>& fields) const {
  const char* const open = tabSeparated_ ? "" : "\"";
  // The CSV separator closes one field and opens the next, and the opening quote is reused at the
  // end: a and b become "a","b", or a, tab, b in the other format.
  const char* const separator = tabSeparated_ ? "\t" : "\",\"";
  std::string text = open;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += separator;
    text += fields[i];
  }
  return text + open + "\n";
}

// The label is already escaped here; passing it through field again would double its quotes twice.
std::string CSVTSVOutputter::serverLabel() { return field(PersistingOutputter::serverLabel()); }

void CSVTSVOutputter::logMessage(unsigned level, const std::string& file,
                                 const std::string& function, int line,
                                 const std::string& message) {
  (void)file;
  (void)function;
  (void)line;
  const std::string time = output_.clock->timestampText(true);
  ScopedLock guard(output_.lock);
  // The stream is the one for errors whatever the message's level; the level shows only in the
  // bracketed name.
  std::ostream& stream = output_.logStream(LogError);
  stream << "[" << time << "] [" << logLevelName(static_cast<int>(level)) << "] "
         << CLI::terminalSafe(message, true) << "\n";
  stream.flush();
}

void CSVTSVOutputter::onTestFailed(const std::string& message) {
  // Comes back through the console logger to logMessage.
  writeLog(LogError, __LINE__, "Test failed to complete: %s", message.c_str());
}

void CSVTSVOutputter::showServerList(const std::vector<Config::Server>& servers) {
  ScopedLock guard(output_.lock);
  std::ostream& out = *output_.out;
  // This heading does not depend on the output header option, unlike that of the result row.
  out << line({"ID", "Name", "Location", "Country", "Host"});
  for (const Config::Server& server : servers) {
    out << line({plain(server.id), field(server.sponsor), field(server.name), field(server.country),
                 field(server.host)});
  }
  out.flush();
}

void CSVTSVOutputter::onTestCompleted(const Result::TestResult& result) {
  ScopedLock guard(output_.lock);
  std::ostream& out = *output_.out;
  if (settings_.outputHeader) {
    out << line({"server name", "server id", "latency", "jitter", "packet loss", "download",
                 "upload", "download bytes", "upload bytes", "share url", "download server count"});
  }
  const size_t downloadServers =
      downloadReading_.servers ? downloadReading_.servers->size() : size_t{1};
  out << line({serverLabel(), plain(selectedServer_.id), plain(latencyReading_.latency / 1000.0),
               plain(latencyReading_.jitter / 1000.0),
               result.packetLoss.isLossAvailable() ? plain(result.packetLoss.lossPercent)
                                                   : std::string("N/A"),
               plain(downloadReading_.bandwidth), plain(uploadReading_.bandwidth),
               plain(downloadReading_.bytes), plain(uploadReading_.bytes), field(getShareUrl()),
               plain(downloadServers)});
  out.flush();
}

std::shared_ptr<IEventListener> makeCsvOutputter(const OutputterArguments& arguments) {
  return std::make_shared<CSVTSVOutputter>(arguments.appConfig, arguments.settings, false,
                                           arguments.console);
}

std::shared_ptr<IEventListener> makeTsvOutputter(const OutputterArguments& arguments) {
  return std::make_shared<CSVTSVOutputter>(arguments.appConfig, arguments.settings, true,
                                           arguments.console);
}

}  // namespace Quarn::Tachymark
