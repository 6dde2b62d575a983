#include "cli/options/Options.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <iostream>

#include "cli/log/CLILogger.h"
#include "cli/system/Version.h"
#include "platform/Process.h"

namespace Quarn::Tachymark {

using CLI::OptionParserState;
using CLI::OptionRecord;
using CLI::OptionTarget;

namespace {

constexpr const char* kUsageHeading =
    "Tachymark by Quarn is the official command line client for testing the speed and performance "
    "of your internet connection.\n";

// Written around the name of the default format.
constexpr const char* kUsageFormatsLead = "\n Valid output formats: ";
constexpr const char* kUsageFormatsAndUnits =
    ", csv, tsv, json, jsonl, json-pretty\n\n"
    " Machine readable formats (csv, tsv, json, jsonl, json-pretty) use bytes as the unit of "
    "measure"
    " with max precision\n\n"
    " Valid units for [-u] flag: \n"
    "   Decimal prefix, bits per second:  bps, kbps, Mbps, Gbps\n"
    "   Decimal prefix, bytes per second: B/s, kB/s, MB/s, GB/s\n"
    "   Binary prefix, bits per second:   kibps, Mibps, Gibps\n"
    "   Binary prefix, bytes per second:  kiB/s, MiB/s, GiB/s\n"
    "   Auto-scaled prefix: auto-binary-bits, auto-binary-bytes, auto-decimal-bits, "
    "auto-decimal-bytes\n\n";

constexpr const char* kDefaultFormatName = "human-readable (default)";

constexpr int kMinUpdateIntervalMs = 100;
constexpr int kMaxUpdateIntervalMs = 1000;
constexpr int kUnparsedUpdateRate = 60;
constexpr int kMaxPrecision = 8;
constexpr int kDefaultPrecision = 2;

}  // namespace

bool parseDecimalInt(const char* text, int& value) {
  if (text == nullptr) return false;
  const char* digits = text;
  if (*digits == '+' || *digits == '-') ++digits;
  if (*digits == '\0') return false;
  for (const char* c = digits; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  long parsed = std::strtol(text, &end, 10);
  if (errno == ERANGE || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) return false;
  value = static_cast<int>(parsed);
  return true;
}

Options::Options(std::string programName)
    : programName_(std::move(programName)),
      unit_(defaultDisplayUnit()),
      out_(&std::cout),
      err_(&std::cerr) {}

void Options::setStreams(std::ostream* standardOutput, std::ostream* standardError) {
  out_ = standardOutput;
  err_ = standardError;
}

void Options::log(int level, int line, const char* format, ...) const {
  std::shared_ptr<CLI::CLILogger> logger = CLI::getCliLogger();
  if (!logger) return;
  va_list args;
  va_start(args, format);
  logger->logv(level, format, "", "", line, args);
  va_end(args);
}

void Options::defineOptions() {
  using namespace CLI;
  const OptionTarget none;
  options_.push_back({0, kOptionInteger, "serverid", none, nullptr, kOptionServerId});
  options_.push_back({0, kOptionInteger, "tracelevel", none, nullptr, kOptionTraceLevel});
  options_.push_back({'h', kOptionFlag, "help", none, "Print usage information", kOptionHelp});
  options_.push_back({'V', kOptionFlag, "version", none, "Print version number", kOptionVersion});
  options_.push_back({'L', kOptionFlag, "servers", none, "List nearest servers", kOptionServers});
  options_.push_back({'s', kOptionInteger, "server-id", none,
                      "Specify a server from the server list using its id", kOptionServerId});
  options_.push_back({'I', kOptionText, "interface", &interfaceName_,
                      "Attempt to bind to the specified interface when connecting to servers",
                      kOptionInterface});
  options_.push_back({'i', kOptionText, "ip", &bindAddress_,
                      "Attempt to bind to the specified IP address when connecting to servers",
                      kOptionIp});
  options_.push_back({'o', kOptionText, "host", &serverHost_,
                      "Specify a server, from the server list, using its host's fully qualified "
                      "domain name",
                      kOptionHost});
  options_.push_back({'p', kOptionYesNo, "progress", &progress_,
                      "Enable or disable progress bar (Note: only available for 'human-readable'\n"
                      "or 'json' and defaults to yes when interactive)",
                      kOptionProgress});
  options_.push_back({'P', kOptionInteger, "precision", &precision_,
                      "Number of decimals to use (0-8, default=2)", kOptionPrecision});
  options_.push_back({'f', kOptionText, "format", &format_,
                      "Output format (see below for valid formats)", kOptionFormat});
  options_.push_back({0, kOptionInteger, "progress-update-interval", none,
                      "Progress update interval (100-1000 milliseconds)",
                      kOptionProgressUpdateInterval});
  options_.push_back({'u', kOptionText | kOptionValueOptional, "unit", none,
                      "Output unit for displaying speeds (Note: this is only applicable\n"
                      "for \u2018human-readable\u2019 output format and the default unit is Mbps)",
                      kOptionUnit});
  options_.push_back({'a', kOptionFlag, nullptr, none, "Shortcut for [-u auto-decimal-bits]",
                      kOptionAutoDecimalBits});
  options_.push_back({'A', kOptionFlag, nullptr, none, "Shortcut for [-u auto-decimal-bytes]",
                      kOptionAutoDecimalBytes});
  options_.push_back({'b', kOptionFlag, nullptr, none, "Shortcut for [-u auto-binary-bits]",
                      kOptionAutoBinaryBits});
  options_.push_back({'B', kOptionFlag, nullptr, none, "Shortcut for [-u auto-binary-bytes]",
                      kOptionAutoBinaryBytes});
  options_.push_back({0, kOptionFlag, "selection-details", none, "Show server selection details",
                      kOptionSelectionDetails});
  options_.push_back({0, kOptionFlag, "delta-perf", none, nullptr, kOptionDeltaPerf});
  options_.push_back(
      {0, kOptionText, "ca-certificate", none, "CA Certificate bundle path", kOptionCaCertificate});
  options_.push_back({'v', kOptionFlag, nullptr, none,
                      "Logging verbosity. Specify multiple times for higher verbosity",
                      kOptionVerbose});
  options_.push_back({0, kOptionFlag, "output-header", none,
                      "Show output header for CSV and TSV formats", kOptionOutputHeader});
}

void Options::defineOptionsForProgram() {
  defineOptions();
  options_.push_back(
      {0, CLI::kOptionFlag, "accept-gdpr", OptionTarget{}, nullptr, kOptionAcceptGdpr});
}

void Options::checkSingleServerChoice(OptionParserState* state) {
  if (!serverChosen_) return;
  log(LogError, __LINE__, "Only one server selection can be specified\n");
  printUsage(state, kExitSecondServerChoice);
}

int Options::handleOption(OptionParserState* state, const OptionRecord& record, const char* value) {
  switch (record.id) {
    case kOptionAcceptGdpr:
      acceptGdpr_ = true;
      return 0;
    case kOptionInterface:
    case kOptionIp:
    case kOptionFormat:
    case kOptionPrecision:
    case kOptionProgress:
      return 1;
    case kOptionCaCertificate:
      caCertificatePath_ = value != nullptr ? value : "";
      return 0;
    case kOptionDeltaPerf:
      deltaPerf_ = true;
      return 0;
    case kOptionHelp:
      printUsage(state, kExitHelpOrVersion);
      return 0;  // not reached
    case kOptionServers:
      listServers_ = true;
      return 0;
    case kOptionHost:
      checkSingleServerChoice(state);
      serverChosen_ = true;
      return 1;
    case kOptionServerId: {
      checkSingleServerChoice(state);
      int id = 0;
      if (parseDecimalInt(value, id)) {
        serverChosen_ = true;
        serverId_ = id;
      } else {
        serverChosen_ = false;  // a value that is no number leaves the choice to selection
      }
      return 0;
    }
    case kOptionOutputHeader:
      outputHeader_ = true;
      return 0;
    case kOptionSelectionDetails:
      selectionDetails_ = true;
      return 0;
    case kOptionTraceLevel: {
      *err_ << "Use of this flag is deprecated. Please see the '-v' flag.\n";
      if (verbosity_ > 0) {
        *err_ << "Found use of -v flag - ignoring trace level.\n";
      } else if (!parseDecimalInt(value, traceLevel_)) {
        traceLevel_ = 2;
      }
      err_->flush();
      return 0;
    }
    case kOptionProgressUpdateInterval: {
      int interval = 0;
      if (!parseDecimalInt(value, interval)) {
        progressUpdateRate_ = kUnparsedUpdateRate;
        return 0;
      }
      if (interval < kMinUpdateIntervalMs) interval = kMinUpdateIntervalMs;
      if (interval > kMaxUpdateIntervalMs) interval = kMaxUpdateIntervalMs;
      progressUpdateRate_ = 1000 / interval;
      return 0;
    }
    case kOptionUnit:
      setUnit(value);
      return 0;
    case kOptionAutoBinaryBits:
      setUnit("auto-binary-bits");
      return 0;
    case kOptionAutoBinaryBytes:
      setUnit("auto-binary-bytes");
      return 0;
    case kOptionAutoDecimalBits:
      setUnit("auto-decimal-bits");
      return 0;
    case kOptionAutoDecimalBytes:
      setUnit("auto-decimal-bytes");
      return 0;
    case kOptionVerbose:
      if (verbosity_ < INT_MAX) ++verbosity_;
      return 0;
    case kOptionVersion:
      printVersion();
      exitProcess(kExitHelpOrVersion);
    default:
      return 0;
  }
}

void Options::setUnit(const char* name) {
  if (name != nullptr && parseUnit(unit_, name)) return;
  printUsage(nullptr, kExitInvalidUnit);
}

void Options::applyLogLevel(OptionParserState* state) {
  if (verbosity_ == 0 && traceLevel_ != -1) {
    if (traceLevel_ < 0 || traceLevel_ > 2) {
      log(LogError, __LINE__, "Specified invalid trace level number %d", traceLevel_);
      printUsage(state, kExitInvalidTraceLevel);
    }
    CLI::setTraceLevel(CLI::getCliLogger(), traceLevel_);
    log(LogInfo, __LINE__, "Trace level set to %d", traceLevel_);
    return;
  }
  CLI::setVerbosity(CLI::getCliLogger(), verbosity_);
}

void Options::parse(int argumentCount, char** arguments, const CLI::OptionCallback& callback) {
  std::vector<OptionRecord> table = options_;
  table.push_back(CLI::endOfOptionsRecord());

  CLI::OptionErrorHandler report = [this](OptionParserState& state, const OptionRecord* record,
                                          int code, std::ostream* stream) {
    return CLI::reportOptionError(state, record, code, stream != nullptr ? err_ : nullptr);
  };
  std::unique_ptr<OptionParserState> state;
  int made =
      CLI::createOptionParser(state, 0, argumentCount, arguments, table.data(), callback, report);
  if (made != 0) printUsage(nullptr, made);

  std::vector<std::string> words;  // words that are no options are ignored
  int result = CLI::parseCommandLine(*state, words);
  if (result != 0) printUsage(state.get(), result);

  applyLogLevel(state.get());

  if (precision_ < 0 || precision_ > kMaxPrecision) {
    log(LogWarning, __LINE__, "Invalid precision [%d] specified, using 2.", precision_);
    precision_ = kDefaultPrecision;
  }
  unit_.setPrecision(static_cast<uint8_t>(precision_));
}

SourceBinding Options::getSourceBinding() const {
  if (interfaceName_ != nullptr && bindAddress_ != nullptr) {
    log(LogError, __LINE__,
        "Bind to address and bind to interface options are mutually exclusive.");
    printUsage(nullptr, kExitBothBindings);
  }
  if (interfaceName_ != nullptr) return SourceBinding(SourceBinding::kInterface, interfaceName_);
  if (bindAddress_ != nullptr) return SourceBinding(SourceBinding::kAddress, bindAddress_);
  return SourceBinding(SourceBinding::kNone, std::string());
}

Config::Server Options::getSpecifiedServer() const {
  Config::Server server;
  if (!serverChosen_) return server;
  if (serverHost_ != nullptr) {
    server.host = serverHost_;
  } else if (serverId_ > 0) {
    server.id = serverId_;
  } else {
    fatalError("InvalidServerId", "Specified invalid server ID number", "Configuration");
  }
  return server;
}

std::string Options::getFormat(const std::string& defaultFormat) const {
  return format_ != nullptr ? std::string(format_) : defaultFormat;
}

void Options::writeUsage(std::ostream& out, const OptionParserState* state) const {
  out << kUsageHeading << "\n";
  out << "Version: " << programName_ << " " << getVersion() << "\n\n";
  out << "Usage: " << programName_ << " [<options>]\n";
  if (state != nullptr) CLI::printOptionHelp(*state, out);
  err_->flush();
  out << kUsageFormatsLead << kDefaultFormatName << kUsageFormatsAndUnits;
}

void Options::printUsage(const OptionParserState* state, int status) const {
  out_->flush();
  err_->flush();
  writeUsage(*out_, state);
  out_->flush();
  exitProcess(status);
}

}  // namespace Quarn::Tachymark
