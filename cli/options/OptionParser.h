// A small command-line parser driven by a table of option records: grouped
// short options, abbreviated long options with enable-/disable-/with-/without-
// prefixes, and the option part of a usage text. It knows nothing of the
// program's options; the caller supplies the table and a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace Quarn::CLI {

// Low byte of OptionRecord::kind, plus the two modifier bits.
enum OptionKind : uint32_t {
  kOptionFlag = 0,
  kOptionInteger = 1,
  kOptionText = 2,
  kOptionYesNo = 3,
  kOptionKindMask = 0xFF,
  kOptionValueOptional = 0x100,
  // A stored text is a strdup copy, owned (and freed) by the caller, instead of
  // a pointer into the argument vector.
  kOptionCopyText = 0x200,
};

// Parser flags.
enum OptionParserFlags : uint32_t {
  kParserNoErrorStream = 0x2000,  // the error handler gets no stream and prints nothing
  kParserShowDefaults = 0x4000,   // the help printer shows non-empty targets as defaults
};

// Results of parsing; the callback may return any other negative code too.
enum OptionError : int {
  kOptionStop = -1,  // silent stop
  kOptionUnrecognized = -2,
  kOptionAmbiguous = -3,
  kOptionMissingArgument = -4,
  kOptionInvalidArgument = -5,
  kOptionNoTarget = -6,  // the callback asked to store into a record without target
};

// Where the parser stores a value: an int for the integer and yes|no kinds, a
// text pointer for the text kind. A target of the wrong type counts as none.
using OptionTarget = std::variant<std::monostate, int*, const char**>;

// The short letter of the record that closes every table.
constexpr int32_t kEndOfOptions = -1;

struct OptionRecord {
  int32_t shortLetter;   // 0: none; kEndOfOptions closes the table
  uint32_t kind;         // OptionKind
  const char* longName;  // without the leading "--"; none allowed
  OptionTarget target;   // filled only when the callback returns a positive result
  const char* help;      // none hides the option from the usage text
  int32_t id;            // the caller's identifier
};

// The record that closes every table (id 0xDEAD).
OptionRecord endOfOptionsRecord();

struct OptionParserState;

// Called once per recognised option, in command-line order, with the value or
// none. Negative: stop with that error; 0: handled; positive: store the value.
using OptionCallback =
    std::function<int(OptionParserState& state, const OptionRecord& record, const char* value)>;
// Reports an error; `record` is none for unrecognised and ambiguous options,
// `stream` none under kParserNoErrorStream. Its result is what parsing returns.
using OptionErrorHandler = std::function<int(OptionParserState& state, const OptionRecord* record,
                                             int code, std::ostream* stream)>;

struct OptionParserState {
  uint32_t flags = 0;
  int index = 1;          // the argument being parsed
  int groupPosition = 0;  // position inside an open group of short options; 0: none open
  int errorIndex = 0;     // where the option being handled began
  int errorPosition = 0;  // 0 for a long option, else the letter's position
  int argumentCount = 0;
  char** arguments = nullptr;
  const OptionRecord* records = nullptr;  // closed by the end record
  OptionCallback callback;                // none: every value is stored
  OptionErrorHandler errorHandler;
  std::vector<std::string> words;  // the program's first word, then every non-option
};

// Makes the parser state over `records` (which must outlive it). 0, or the error
// number when the state cannot be allocated. No error handler means reportOptionError.
int createOptionParser(std::unique_ptr<OptionParserState>& state, uint32_t flags, int argumentCount,
                       char** arguments, const OptionRecord* records, OptionCallback callback,
                       OptionErrorHandler errorHandler);

// Parses every argument. 0 when all were consumed, else the error handler's
// result at the first error. `words` gets the collected non-option words in both cases.
int parseCommandLine(OptionParserState& state, std::vector<std::string>& words);

// Writes one line per record with a help text: lead, padding to column 36, help.
int printOptionHelp(const OptionParserState& state, std::ostream& stream);

// The default error handler: "<first word>: <message>: <option as typed>" on the
// stream; returns -1 (0 and silent for code -1).
int reportOptionError(OptionParserState& state, const OptionRecord* record, int code,
                      std::ostream* stream);

// atoi with a range check: leading blanks, an optional sign, then digits up to
// the first other character; values beyond the int range saturate.
int toIntSaturated(const char* text);

}  // namespace Quarn::CLI
