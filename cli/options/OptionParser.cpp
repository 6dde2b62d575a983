/*
 * Parses a command line against a table of option records and prints help and errors from the same
 * table. createOptionParser fills a state object; parseCommandLine walks its arguments, gathers
 * plain words and passes options to parseShortOption or parseLongOption, which find the record and
 * its value. deliver then asks the callback whether storeValue should write that value to the
 * record's target. A negative code travels back up, stops the walk and reaches the error handler.
 * The table must end with a kEndOfOptions record, because the searches run until they meet it.
 */
#include "cli/options/OptionParser.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <new>
#include <ostream>
#include <string_view>

namespace Quarn::CLI {

namespace {

constexpr size_t kHelpColumn = 36;

// The cast matters: tolower is undefined for a negative char, which a non-ASCII byte can be.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equalsIgnoreCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (lower(*a) != lower(*b)) return false;
  }
  // The loop stops at the end of the shorter text, so this holds only when both ended together:
  // "on" does not equal "only".
  return *a == *b;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Each typed character equals the long name's next one; a typed '-' first skips
// the long name forward to its next '-', so "sel-det" matches "selection-details".
bool matchesByWords(std::string_view typed, std::string_view name) {
  // For "sel-det" the letters "sel" bring the position to 3, the '-' moves it to 9, and "det"
  // matches 10 to 12. The name may go on after the typed text, so plain prefixes match too, and an
  // empty text matches any name.
  size_t at = 0;
  for (char c : typed) {
    if (c == '-') {
      size_t dash = name.find('-', at);
      if (dash == std::string_view::npos) return false;
      at = dash;
    }
    if (at >= name.size() || lower(c) != lower(name[at])) return false;
    ++at;
  }
  return true;
}

// The typed text abbreviates a mixed-case name by the characters that are
// neither lowercase letters nor '-' (its capitals).
bool matchesByCapitals(std::string_view typed, std::string_view name) {
  // "sd" matches "SelectionDetails": the S fits, "election" is skipped, the D fits. In an
  // all-lowercase name the skipping runs to the end, so such a name cannot be abbreviated this
  // way.
  size_t at = 0;
  for (char c : typed) {
    while (at < name.size() &&
           (std::islower(static_cast<unsigned char>(name[at])) || name[at] == '-')) {
      ++at;
    }
    if (at >= name.size() || lower(c) != lower(name[at])) return false;
    ++at;
  }
  return true;
}

bool isEnd(const OptionRecord& record) { return record.shortLetter == kEndOfOptions; }

// Strips modifier bits such as kOptionValueOptional; comparing record.kind itself would miss
// records that carry one.
uint32_t kindOf(const OptionRecord& record) { return record.kind & kOptionKindMask; }

bool valueOptional(const OptionRecord& record) { return (record.kind & kOptionValueOptional) != 0; }

// A custom handler replaces reportOptionError entirely, and it has to cope with a null stream when
// kParserNoErrorStream is set.
int reportError(OptionParserState& state, const OptionRecord* record, int code) {
  std::ostream* stream = (state.flags & kParserNoErrorStream) ? nullptr : &std::cerr;
  if (state.errorHandler) return state.errorHandler(state, record, code, stream);
  return reportOptionError(state, record, code, stream);
}

// Stores `value` into the record's target after the callback asked for it. 0 or an error code.
int storeValue(const OptionRecord& record, const char* value) {
  const uint32_t kind = kindOf(record);
  if (kind > kOptionYesNo) return kOptionUnrecognized;
  // This comes before the kinds are told apart, so even a flag without a target is an error here.
  // The callback has to return 0 for such a record to say that it dealt with the option itself.
  if (std::holds_alternative<std::monostate>(record.target)) return kOptionNoTarget;
  switch (kind) {
    case kOptionFlag:
      return 0;
    case kOptionInteger: {
      int* const* target = std::get_if<int*>(&record.target);
      if (target == nullptr || *target == nullptr) return kOptionNoTarget;
      if (value != nullptr && *value != '\0') {
        **target = toIntSaturated(value);
      } else if (**target < INT_MAX) {
        // An integer option without a value counts its uses: starting from 0, three of them leave
        // 3. The check above stops at INT_MAX, where one more step would overflow.
        ++**target;
      }
      return 0;
    }
    case kOptionText: {
      const char** const* target = std::get_if<const char**>(&record.target);
      if (target == nullptr || *target == nullptr) return kOptionNoTarget;
      // Without kOptionCopyText the target points at the argument's own text, which must then
      // outlive its use. A missing value stores null.
      if (value != nullptr && (record.kind & kOptionCopyText)) {
        char* copy = strdup(value);
        if (copy == nullptr) return kOptionNoTarget;
        **target = copy;
      } else {
        **target = value;
      }
      return 0;
    }
    default: {  // yes|no
      int* const* target = std::get_if<int*>(&record.target);
      if (target == nullptr || *target == nullptr) return kOptionNoTarget;
      // Naming the option is already a yes, so a missing or empty value sets 1. Words outside the
      // two lists, "1" and "0" included, are invalid arguments.
      if (value == nullptr || *value == '\0' || equalsIgnoreCase(value, "true") ||
          equalsIgnoreCase(value, "yes") || equalsIgnoreCase(value, "on")) {
        **target = 1;
      } else if (equalsIgnoreCase(value, "false") || equalsIgnoreCase(value, "no") ||
                 equalsIgnoreCase(value, "off")) {
        **target = 0;
      } else {
        return kOptionInvalidArgument;
      }
      return 0;
    }
  }
}

// Hands the option to the callback, then stores when asked. 0 or an error code.
int deliver(OptionParserState& state, const OptionRecord& record, const char* value) {
  // A negative answer is an error code and is passed on, 0 means the callback has handled the
  // option, and a positive one asks for the value to be stored. Without a callback the value is
  // stored directly.
  int result = state.callback ? state.callback(state, record, value) : 1;
  if (result < 0) return result;
  if (result == 0) return 0;
  return storeValue(record, value);
}

// One letter of an open short-option group. 0 or an error code; `failed` gets
// the record to report with.
int parseShortOption(OptionParserState& state, const OptionRecord*& failed) {
  const char* argument = state.arguments[state.index];
  int position = state.groupPosition;
  // Noted before the index moves on, so that an error can still quote the argument and the letter
  // that caused it.
  state.errorIndex = state.index;
  state.errorPosition = position;

  const int letter = static_cast<unsigned char>(argument[position]);
  const OptionRecord* record = nullptr;
  for (const OptionRecord* r = state.records; !isEnd(*r); ++r) {
    if (r->shortLetter == letter) {
      record = r;
      break;
    }
  }
  failed = nullptr;
  if (record == nullptr) return kOptionUnrecognized;
  failed = record;

  ++position;
  // A groupPosition of 0 means that no group is open. In "-ab" the a leaves position 2 on the same
  // argument, while the b closes the group and moves to the next argument, where its value may
  // stand.
  if (argument[position] == '\0') {
    state.groupPosition = 0;
    ++state.index;
  } else {
    state.groupPosition = position;
  }

  const char* value = nullptr;
  const uint32_t kind = kindOf(*record);
  if (kind != kOptionFlag) {
    const char* candidate = nullptr;
    bool fromGroup = state.groupPosition != 0;
    if (fromGroup) {
      // The rest of the group may be the value: "-n5" offers "5" to n.
      candidate = argument + position;
    } else if (state.index < state.argumentCount) {
      const char* next = state.arguments[state.index];
      // A following argument that starts with '-' is taken for an option, except a lone "-". So an
      // integer option accepts "-n-5" but does not take the -5 of "-n -5".
      if (!(next[0] == '-' && next[1] != '\0')) candidate = next;
    }
    if (candidate != nullptr && kind == kOptionInteger &&
        !(std::isdigit(static_cast<unsigned char>(candidate[0])) || candidate[0] == '-')) {
      // Dropping the candidate leaves the group open: if v is an integer with an optional value,
      // "-vq" delivers v without one and then parses q as the next letter.
      candidate = nullptr;
    }
    if (candidate != nullptr) {
      value = candidate;
      if (fromGroup) state.groupPosition = 0;
      // For a value inside the group this steps past the option's own argument; for a separate
      // value the index is already past the option and now steps past the value.
      ++state.index;
    } else if (!valueOptional(*record) && kind != kOptionYesNo) {
      return kOptionMissingArgument;
    }
  }
  return deliver(state, *record, value);
}

enum class Prefix { kNone, kEnable, kDisable, kWith, kWithout };

// One "--name[=value]" argument. 0 or an error code; `failed` gets the record to report with.
int parseLongOption(OptionParserState& state, const OptionRecord*& failed) {
  const char* argument = state.arguments[state.index];
  state.errorIndex = state.index;
  state.errorPosition = 0;
  ++state.index;
  failed = nullptr;

  const char* nameStart = argument + 2;
  Prefix prefix = Prefix::kNone;
  struct PrefixText {
    const char* text;
    Prefix prefix;
  };
  for (PrefixText p :
       {PrefixText{"enable-", Prefix::kEnable}, PrefixText{"disable-", Prefix::kDisable},
        PrefixText{"with-", Prefix::kWith}, PrefixText{"without-", Prefix::kWithout}}) {
    if (startsWithIgnoreCase(nameStart, p.text)) {
      prefix = p.prefix;
      // The prefix is cut off before the table is searched: "--disable-color" looks for "color"
      // and later supplies "false". A record's own long name should therefore not begin with one
      // of these prefixes.
      nameStart += std::strlen(p.text);
      break;
    }
  }

  const char* attached = std::strchr(nameStart, '=');
  std::string_view typed(
      nameStart, attached ? static_cast<size_t>(attached - nameStart) : std::strlen(nameStart));
  // Now points behind the '='. "--name=" thus has an empty value, which is still a given value and
  // differs from the null of "--name".
  if (attached != nullptr) ++attached;

  const OptionRecord* chosen = nullptr;
  const OptionRecord* candidate = nullptr;
  for (const OptionRecord* r = state.records; !isEnd(*r); ++r) {
    if (r->longName == nullptr) continue;
    std::string_view name(r->longName);
    if (!matchesByWords(typed, name) && !matchesByCapitals(typed, name)) continue;
    // Each typed character uses up at least one of the name's, so equal lengths mean the full name
    // was typed. It is preferred to an abbreviation match found earlier: "list" selects "list"
    // even if "list-all" is already the candidate.
    if (name.size() == typed.size()) {
      chosen = r;
      break;
    }
    if (candidate != nullptr) return kOptionAmbiguous;
    candidate = r;
  }
  if (chosen == nullptr) chosen = candidate;
  if (chosen == nullptr) return kOptionUnrecognized;
  failed = chosen;

  const uint32_t kind = kindOf(*chosen);
  const char* value = nullptr;
  if (kind == kOptionFlag) {
    value = nullptr;
  } else if (prefix == Prefix::kEnable || prefix == Prefix::kDisable) {
    // These two prefixes are themselves the value, so they fit only yes|no options and leave no
    // room for an attached one.
    if (kind != kOptionYesNo || attached != nullptr) return kOptionInvalidArgument;
    value = prefix == Prefix::kEnable ? "true" : "false";
  } else if (prefix == Prefix::kWith) {
    // "--with-log=a.txt" passes "a.txt", and "--with-log" alone passes "yes".
    value = attached != nullptr ? attached : "yes";
  } else if (prefix == Prefix::kWithout) {
    if (attached != nullptr) return kOptionInvalidArgument;
    value = "no";
  } else if (attached != nullptr) {
    value = attached;
  } else if (state.index < state.argumentCount && state.arguments[state.index][0] != '-' &&
             (kind == kOptionText || kind == kOptionYesNo ||
              std::isdigit(static_cast<unsigned char>(state.arguments[state.index][0])))) {
    // A separate value cannot start with '-', so a negative number has to be attached, as in
    // "--count=-5". An integer option leaves a next word without a leading digit to be parsed as a
    // plain word, while a text or yes|no option takes it whatever it says.
    value = state.arguments[state.index];
    ++state.index;
  } else if (!valueOptional(*chosen) && kind != kOptionYesNo) {
    return kOptionMissingArgument;
  }
  return deliver(state, *chosen, value);
}

}  // namespace

OptionRecord endOfOptionsRecord() {
  return OptionRecord{kEndOfOptions, kOptionFlag, nullptr, OptionTarget{}, nullptr, 0xDEAD};
}

// Returns 0 or ENOMEM, and replaces the caller's state only on success. The arguments and records
// are kept as pointers, so both must outlive the parser.
int createOptionParser(std::unique_ptr<OptionParserState>& state, uint32_t flags, int argumentCount,
                       char** arguments, const OptionRecord* records, OptionCallback callback,
                       OptionErrorHandler errorHandler) {
  std::unique_ptr<OptionParserState> made(new (std::nothrow) OptionParserState());
  if (!made) return ENOMEM;
  try {
    made->flags = flags;
    made->argumentCount = arguments != nullptr && argumentCount > 0 ? argumentCount : 0;
    made->arguments = arguments;
    made->records = records;
    made->callback = std::move(callback);
    made->errorHandler = std::move(errorHandler);
    made->words.reserve(static_cast<size_t>(made->argumentCount) + 1);
    // The first word is the program name, or empty when there is none; error messages begin with
    // it.
    made->words.emplace_back(made->argumentCount > 0 && arguments[0] != nullptr ? arguments[0]
                                                                                : "");
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  state = std::move(made);
  return 0;
}

int parseCommandLine(OptionParserState& state, std::vector<std::string>& words) {
  int result = 0;
  while (state.index < state.argumentCount) {
    const OptionRecord* failed = nullptr;
    int code = 0;
    const char* argument = state.arguments[state.index];
    // An open group goes first: its argument would otherwise be read again from its '-' and the
    // same letters parsed twice.
    if (state.groupPosition > 0) {
      code = parseShortOption(state, failed);
    } else if (argument[0] != '-' || argument[1] == '\0') {
      state.words.emplace_back(argument);
      ++state.index;
    } else if (argument[1] == '-' && argument[2] == '\0') {
      // Behind "--" everything is a word, even "-x". The loop's first step skips the "--" itself.
      for (++state.index; state.index < state.argumentCount; ++state.index) {
        state.words.emplace_back(state.arguments[state.index]);
      }
    } else if (argument[1] != '-') {
      state.groupPosition = 1;
      code = parseShortOption(state, failed);
    } else {
      code = parseLongOption(state, failed);
    }
    if (code < 0) {
      // No single record belongs to an unrecognized or ambiguous option, so the handler gets null
      // for these.
      const bool withRecord = code != kOptionUnrecognized && code != kOptionAmbiguous;
      // The handler's answer becomes the result, so a handler that returns 0 makes a stopped parse
      // look like a finished one. The words gathered before the stop are still handed out.
      result = reportError(state, withRecord ? failed : nullptr, code);
      break;
    }
  }
  words = state.words;
  return result;
}

int printOptionHelp(const OptionParserState& state, std::ostream& stream) {
  for (const OptionRecord* r = state.records; r != nullptr && !isEnd(*r); ++r) {
    if (r->help == nullptr) continue;
    std::string line;
    // Only a printable character is shown as a short option; a record with another shortLetter
    // value is listed by its long name alone.
    if (r->shortLetter >= 33 && r->shortLetter <= 126) {
      line += "  -";
      line += static_cast<char>(r->shortLetter);
      line += r->longName != nullptr ? ',' : ' ';
      line += ' ';
    } else {
      line += "      ";
    }
    if (r->longName != nullptr) {
      line += "--";
      line += r->longName;
      const uint32_t kind = kindOf(*r);
      if (kind != kOptionFlag) {
        const char* placeholder = kind == kOptionInteger ? "#"
                                  : kind == kOptionYesNo ? "yes|no"
                                                         : "ARG";
        line += valueOptional(*r) ? std::string("[=") + placeholder + "]"
                                  : std::string("=") + placeholder;
      }
    }
    // "  -n, --count=#" has 15 characters and gets 21 spaces, which puts the help text at column
    // 36. Further lines of the same help text are indented to match.
    if (line.size() < kHelpColumn) line.append(kHelpColumn - line.size(), ' ');
    for (const char* c = r->help; *c != '\0'; ++c) {
      line += *c;
      if (*c == '\n') line.append(kHelpColumn, ' ');
    }
    // The defaults are read from the targets as they are now, so help printed after options were
    // stored shows the stored values. An integer of 0 and a null text show none.
    if (state.flags & kParserShowDefaults) {
      if (kindOf(*r) == kOptionInteger) {
        int* const* target = std::get_if<int*>(&r->target);
        if (target != nullptr && *target != nullptr && **target != 0) {
          line += " (Default: " + std::to_string(**target) + ")";
        }
      } else if (kindOf(*r) == kOptionText) {
        const char** const* target = std::get_if<const char**>(&r->target);
        if (target != nullptr && *target != nullptr && **target != nullptr) {
          line += std::string(" (Default: \"") + **target + "\")";
        }
      }
    }
    line += '\n';
    stream << line;
  }
  return 0;
}

int reportOptionError(OptionParserState& state, const OptionRecord* record, int code,
                      std::ostream* stream) {
  (void)record;
  // A stop is a wish to end parsing, not an error: nothing is printed and the result is 0. Without
  // a stream the other codes still give -1, only silently.
  if (code == kOptionStop) return 0;
  if (stream == nullptr) return -1;

  const std::string& program = state.words.empty() ? std::string() : state.words.front();
  std::string typed;
  if (state.errorIndex >= 0 && state.errorIndex < state.argumentCount &&
      state.arguments[state.errorIndex] != nullptr) {
    const char* argument = state.arguments[state.errorIndex];
    // Position 0 marks a long option, which is quoted whole. A short one is quoted by its letter:
    // an error at position 3 of "-abx" shows "-x".
    if (state.errorPosition == 0) {
      typed = argument;
    } else if (static_cast<size_t>(state.errorPosition) < std::strlen(argument)) {
      typed = std::string("-") + argument[state.errorPosition];
    }
  }

  switch (code) {
    case kOptionUnrecognized:
      *stream << program << ": Unrecognized option: " << typed << "\n";
      break;
    case kOptionAmbiguous:
      *stream << program << ": Ambiguous option: " << typed << "\n";
      break;
    case kOptionMissingArgument:
      *stream << program << ": Missing argument for option: " << typed << "\n";
      break;
    case kOptionInvalidArgument:
      *stream << program << ": Invalid argument for option: " << typed << "\n";
      break;
    case kOptionNoTarget:
      *stream << program << ": Internal error parsing option: " << typed << "\n";
      break;
    default:
      *stream << program << ": Internal options parsing error: #" << code << "\n";
      break;
  }
  stream->flush();
  return -1;
}

int toIntSaturated(const char* text) {
  if (text == nullptr) return 0;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long magnitude = 0;
  // The negative side reaches one further, to 2147483648. It is worked out in long long because
  // negating INT_MIN as an int would overflow.
  const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
  for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    // Checking after each digit also keeps magnitude itself from overflowing, however long the
    // number: "99999999999" gives 2147483647. Text after the digits is ignored, and text without
    // digits gives 0.
    if (magnitude >= limit) {
      magnitude = limit;
      // The rest of the digits cannot bring it back into range.
      break;
    }
  }
  return negative ? static_cast<int>(-magnitude) : static_cast<int>(magnitude);
}

}  // namespace Quarn::CLI
