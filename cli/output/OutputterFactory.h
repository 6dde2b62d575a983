// Chooses the run's outputter by format name and keeps it for the process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/config/AppConfiguration.h"
#include "cli/output/ConsoleOutput.h"
#include "cli/output/OutputSettings.h"
#include "cli/report/IEventListener.h"

namespace Quarn::Tachymark {

class Options;

// What a format's maker gets. `progress` is the progress option: 1 yes, 0 no,
// -1 not given.
struct OutputterArguments {
  const AppConfiguration* appConfig = nullptr;
  OutputSettings settings;
  int progress = -1;
  bool stdoutIsTerminal = false;
  ConsoleOutput console;  // where the outputter writes
};

using OutputterMaker = std::function<std::shared_ptr<IEventListener>(const OutputterArguments&)>;

struct OutputFormat {
  const char* name;  // compared exactly, case-sensitive
  OutputterMaker make;
};

// The settings of the options that outputters render with.
OutputSettings outputSettingsFrom(const Options& options);

// Every format the program accepts, in the order the names are compared.
const std::vector<OutputFormat>& outputFormats();

// The outputter of the named format; empty for a name outside the table.
std::shared_ptr<IEventListener> makeOutputter(const std::string& formatName,
                                              const OutputterArguments& arguments);

// The format option's value, or `format` when it was not given, decides the
// outputter; it is stored in the process-wide holder, and from then on the
// console logger hands its lines to it. An unknown name logs two error lines and
// ends the process with status 1. The outputter writes to `console`. Main
// thread, once per run.
std::shared_ptr<IEventListener> createOutputter(const Options& options, const std::string& format,
                                                const AppConfiguration& appConfig,
                                                ConsoleOutput console);

// The process-wide outputter; empty before createOutputter. Any thread.
std::shared_ptr<IEventListener> getOutputter();
// Replaces the held outputter and routes the console logger's lines to it (or,
// for an empty one, back to the terminal).
void setOutputter(std::shared_ptr<IEventListener> outputter);

}  // namespace Quarn::Tachymark
