// Everything the command line can say: the option table, the handling of each
// option, the usage text and the parsed values.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/options/OptionParser.h"
#include "cli/text/Units.h"
#include "engine/config/Server.h"
#include "platform/ExitStatus.h"
#include "platform/Logger.h"
#include "platform/Url.h"

namespace Quarn::Tachymark {

// The identifiers of the option records; handleOption acts on them.
enum OptionId : int32_t {
  kOptionAcceptGdpr = 1,
  kOptionInterface = 3,
  kOptionIp = 4,
  kOptionCaCertificate = 5,
  kOptionDeltaPerf = 7,
  kOptionHelp = 10,
  kOptionServers = 12,
  kOptionFormat = 14,
  kOptionPrecision = 15,
  kOptionHost = 16,
  kOptionServerId = 17,
  kOptionProgress = 18,
  kOptionOutputHeader = 20,
  kOptionSelectionDetails = 21,
  kOptionTraceLevel = 23,
  kOptionProgressUpdateInterval = 24,
  kOptionUnit = 26,
  kOptionAutoBinaryBits = 27,
  kOptionAutoBinaryBytes = 28,
  kOptionAutoDecimalBits = 29,
  kOptionAutoDecimalBytes = 30,
  kOptionVerbose = 31,
  kOptionVersion = 32,
};

// One process-wide instance, made before main; parsed once on the main thread
// and only read afterwards. Text options other than ca-certificate point into
// the argument vector, which must outlive the object.
class Options {
 public:
  explicit Options(std::string programName);
  virtual ~Options() = default;
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  // Sets the display unit from its name. No name, or one parseUnit rejects,
  // prints the usage text without the option list and exits with status 117.
  virtual void setUnit(const char* name);
  // Prints the usage text, with the option list when a parser state is given,
  // and ends the process with `status`.
  [[noreturn]] virtual void printUsage(const CLI::OptionParserState* state, int status) const;
  // The parser's callback for every recognised option, in command-line order.
  // 1 asks the parser to store the value into the record's target, 0 means
  // handled. Help, version and a second server choice end the process.
  virtual int handleOption(CLI::OptionParserState* state, const CLI::OptionRecord& record,
                           const char* value);
  // Appends the table's records except accept-gdpr.
  virtual void defineOptions();

  // defineOptions, then the accept-gdpr record.
  void defineOptionsForProgram();
  // Parses the command line through `callback` (which forwards to handleOption),
  // then sets the console log level and the precision. Parser errors print the
  // usage text and end the process with status 255; an invalid trace level with 2.
  void parse(int argumentCount, char** arguments, const CLI::OptionCallback& callback);

  // The whole usage text; the option list only with a parser state.
  void writeUsage(std::ostream& out, const CLI::OptionParserState* state) const;
  const std::vector<CLI::OptionRecord>& getOptionTable() const { return options_; }

  // For tests: where the usage text and the option messages go (standard output
  // and standard error otherwise).
  void setStreams(std::ostream* standardOutput, std::ostream* standardError);

  std::string getProgramName() const { return programName_; }
  const UnitSpec& getUnit() const { return unit_; }
  bool getListServers() const { return listServers_; }
  // The format option's text when given, else `defaultFormat`.
  std::string getFormat(const std::string& defaultFormat) const;
  // -1 not given, 0 no, 1 yes.
  int getProgress() const { return progress_; }
  // Progress updates per second; 0 when the option was not given.
  int getProgressUpdateRate() const { return progressUpdateRate_; }
  std::string getCaCertificatePath() const { return caCertificatePath_; }
  bool getAcceptGdpr() const { return acceptGdpr_; }
  bool getOutputHeader() const { return outputHeader_; }
  bool getSelectionDetails() const { return selectionDetails_; }
  bool getDeltaPerf() const { return deltaPerf_; }
  // The interface (kind 1) or local address (kind 2) to bind to, kind 0 for
  // neither. Both given: error message, usage text without the option list,
  // status 3; the application event handler asks at once when main makes it.
  SourceBinding getSourceBinding() const;
  // A default server record; with a server chosen by option, its host or id set.
  // A chosen id of 0 or below is the fatal error "InvalidServerId" (status 2).
  Config::Server getSpecifiedServer() const;

  // The decimals of the display unit, 0 to 8 once parsed.
  int getPrecision() const { return precision_; }
  // Whether the server was named by host or id (a failed id releases the choice).
  bool getServerChosen() const { return serverChosen_; }
  // -1 when not given.
  int getServerId() const { return serverId_; }
  // None when not given.
  const char* getServerHost() const { return serverHost_; }
  const char* getInterfaceName() const { return interfaceName_; }
  const char* getBindAddress() const { return bindAddress_; }
  // -1 when not given.
  int getTraceLevel() const { return traceLevel_; }
  int getVerbosity() const { return verbosity_; }

 private:
  // Logs through the console logger; nothing when none is installed.
  void log(int level, int line, const char* format, ...) const TACHYMARK_PRINTF(4, 5);
  // A second host or server id: message, usage text with the option list, status 1.
  void checkSingleServerChoice(CLI::OptionParserState* state);
  void applyLogLevel(CLI::OptionParserState* state);

  std::string programName_;
  std::vector<CLI::OptionRecord> options_;
  UnitSpec unit_;
  bool listServers_ = false;
  bool serverChosen_ = false;
  const char* interfaceName_ = nullptr;
  const char* bindAddress_ = nullptr;
  const char* format_ = nullptr;
  int progressUpdateRate_ = 0;
  const char* serverHost_ = nullptr;
  int precision_ = 2;
  int serverId_ = -1;
  int traceLevel_ = -1;
  int progress_ = -1;
  std::string caCertificatePath_;
  bool acceptGdpr_ = false;
  bool outputHeader_ = false;
  bool selectionDetails_ = false;
  bool deltaPerf_ = false;
  int verbosity_ = 0;
  std::ostream* out_;
  std::ostream* err_;
};

// Reads a whole text as a decimal int: an optional sign, then only digits,
// within the int range.
bool parseDecimalInt(const char* text, int& value);

}  // namespace Quarn::Tachymark
