/*
 * Builds the outputter for a format name and installs it as the one the whole process reports to.
 * createOutputter gathers the settings, makeOutputter finds the maker in the format table, and
 * setOutputter publishes the result and connects the console logger to it. From then on
 * forwardLogLine passes log lines to whichever outputter is current.
 */
#include "cli/output/OutputterFactory.h"

#include <atomic>

#include "cli/log/CLILogger.h"
#include "cli/options/Options.h"
#include "cli/output/CSVTSVOutputter.h"
#include "cli/output/HumanReadableOutputter.h"
#include "cli/output/JSONOutputter.h"
#include "cli/output/NanoOutputter.h"
#include "cli/system/SystemInfo.h"
#include "platform/Logger.h"
#include "platform/Process.h"

namespace Quarn::Tachymark {
namespace {

// Never destroyed: engine threads may still log while static destructors run.
std::shared_ptr<IEventListener>& outputterHolder() {
  static auto* holder = new std::shared_ptr<IEventListener>();
  return *holder;
}

void forwardLogLine(int level, const std::string& file, const std::string& function, int line,
                    const std::string& message) {
  // Holding its own shared pointer keeps the outputter alive through the call, even if another
  // thread replaces it meanwhile. With none installed the line is dropped here.
  std::shared_ptr<IEventListener> outputter = getOutputter();
  if (outputter) outputter->logMessage(static_cast<unsigned>(level), file, function, line, message);
}

std::shared_ptr<IEventListener> humanReadable(const OutputterArguments& a) {
  // A negative value means no explicit choice, so the terminal decides: -1 gives 0 when output is
  // piped, while 1 stays on there.
  const int progress = a.progress < 0 ? (a.stdoutIsTerminal ? 1 : 0) : a.progress;
  return std::make_shared<HumanReadableOutputter>(a.appConfig, a.settings, progress != 0,
                                                  a.console);
}

}  // namespace

// A field added to OutputSettings must be copied here too, or it keeps its default whatever the
// command line says.
OutputSettings outputSettingsFrom(const Options& options) {
  OutputSettings settings;
  settings.unit = options.getUnit();
  settings.selectionDetails = options.getSelectionDetails();
  settings.deltaPerf = options.getDeltaPerf();
  settings.outputHeader = options.getOutputHeader();
  return settings;
}

const std::vector<OutputFormat>& outputFormats() {
  // Names are matched exactly, including case. The list of valid formats in createOutputter's
  // error text is written by hand and has to follow this table.
  static const std::vector<OutputFormat> formats = {
      {"humanreadable", humanReadable},  {"human-readable", humanReadable},
      {"legacy", makeNanoOutputter},     {"csv", makeCsvOutputter},
      {"tsv", makeTsvOutputter},         {"json", makeJsonOutputter},
      {"jsonl", makeJsonLinesOutputter}, {"json-pretty", makeJsonPrettyOutputter},
  };
  return formats;
}

std::shared_ptr<IEventListener> makeOutputter(const std::string& formatName,
                                              const OutputterArguments& arguments) {
  for (const OutputFormat& format : outputFormats()) {
    if (formatName == format.name) return format.make(arguments);
  }
  return nullptr;
}

std::shared_ptr<IEventListener> createOutputter(const Options& options, const std::string& format,
                                                const AppConfiguration& appConfig,
                                                ConsoleOutput console) {
  const std::string formatName = options.getFormat(format);
  OutputterArguments arguments;
  // Only the address is kept, so appConfig must live as long as the installed outputter.
  arguments.appConfig = &appConfig;
  arguments.settings = outputSettingsFrom(options);
  arguments.progress = options.getProgress();
  arguments.stdoutIsTerminal = CLI::isStdoutTerminal();
  arguments.console = std::move(console);
  std::shared_ptr<IEventListener> outputter = makeOutputter(formatName, arguments);
  // Checked before setOutputter, so an unknown name ends the process without replacing the current
  // outputter.
  if (!outputter) {
    writeLog(LogError, __LINE__, "Invalid output format specified: %s", formatName.c_str());
    writeLog(LogError, __LINE__,
             "Valid output formats: legacy, human-readable, csv, tsv, json, jsonl, json-pretty.");
    exitProcess(kExitInvalidFormat);
  }
  setOutputter(outputter);
  return outputter;
}

// The atomic load pairs with the atomic store in setOutputter; a plain copy would race with it.
std::shared_ptr<IEventListener> getOutputter() { return std::atomic_load(&outputterHolder()); }

void setOutputter(std::shared_ptr<IEventListener> outputter) {
  // Read before the move below, which leaves the pointer empty and would make every call look like
  // a removal.
  const bool present = static_cast<bool>(outputter);
  // Stored before the forwarder is set, so the first forwarded line already finds its outputter.
  std::atomic_store(&outputterHolder(), std::move(outputter));
  std::shared_ptr<CLI::CLILogger> logger = CLI::getCliLogger();
  if (logger)
    logger->setForwarder(present ? CLI::LogForwarder(&forwardLogLine) : CLI::LogForwarder());
}

}  // namespace Quarn::Tachymark
