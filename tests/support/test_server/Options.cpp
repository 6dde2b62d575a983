/*
 * Turns the command line into an Options value, driven by one static table whose entries pair an
 * option's name and help with a handler that checks the value and stores it. parseOptions walks
 * argv, finds the entry and calls its handler; usageText prints the same table, so an entry added
 * there is parsed and documented together. The first handler to fail ends the parse, and its
 * message goes back in the outcome. Defaults that depend on an option being absent, the listen
 * address and the key mask, are filled in after the walk. The small text parsers at the end serve
 * the handlers and are also declared in the header.
 */
#include "Options.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "tachymark/BuildSettings.h"

namespace Quarn::LineServer {

namespace {

using Handler = std::function<bool(const std::string& value, Options& options, std::string& error)>;

// One row of the table. The handler gets the option's value, or an empty string for a flag, and
// must fill the error text before it returns false, because parseOptions hands that text on
// unchanged.
struct OptionSpec {
  const char* name;
  const char* valueName;  // empty for a flag
  const char* help;
  Handler handle;
};

// The command word as the client sends it; the names are upper-case on the wire.
bool commandName(const std::string& text, std::string& name) {
  // This also refuses an assignment such as "=VALUE", whose name part is empty.
  if (text.empty()) return false;
  for (char c : text) {
    // The cast is needed because isupper is undefined for negative char values. Digits and hyphens
    // fail here too: UPLOAD_STATS passes, ping does not.
    if (!(std::isupper(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  // Written only once the whole word has passed, so a refused word leaves the caller's string as
  // it was.
  name = text;
  return true;
}

// "NAME=VALUE" with an upper-case command name.
bool splitAssignment(const std::string& text, std::string& name, std::string& value) {
  // The first equals sign splits, so "PING=A=B" gives the name PING and the value "A=B". The value
  // is written even when the name is then refused, so callers should look at it only after a true
  // result.
  size_t equals = text.find('=');
  if (equals == std::string::npos) return false;
  value = text.substr(equals + 1);
  return commandName(text.substr(0, equals), name);
}

// Takes numeric addresses only, as inet_pton looks up no names: "localhost" is refused.
bool isLoopback(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    // Matches ::1 alone; an IPv4 loopback address written in IPv6-mapped form does not pass.
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// The server side of the link emulator, which lives in a network namespace of
// its own: its address is as private as loopback.
bool isEmulatedServerAddress(const std::string& address) {
  // The comparison is textual, so the argument must be spelled exactly as in the variable. An
  // unset or empty variable matches nothing, which keeps an empty --listen value from passing
  // here.
  const char* emulated = std::getenv("TACHYMARK_LINK_SERVER");
  return emulated != nullptr && *emulated != '\0' && address == emulated;
}

// Bits per second with an optional k, M or G (powers of 1000) into bytes per second.
bool parseRate(const std::string& text, uint64_t& bytesPerSecond) {
  // Works on a copy that loses its suffix: "800M" becomes 800 with scale 1000000, and 800 *
  // 1000000 / 8 gives 100000000 bytes per second.
  std::string digits = text;
  uint64_t scale = 1;
  if (!digits.empty()) {
    // Suffixes are case-sensitive. A capital K stays among the digits, where parseUnsigned refuses
    // it, and a lone "k" leaves an empty string, which is refused as well.
    switch (digits.back()) {
      case 'k':
        scale = 1000;
        break;
      case 'M':
        scale = 1000000;
        break;
      case 'G':
        scale = 1000000000;
        break;
      default:
        break;
    }
    if (scale != 1) digits.pop_back();
  }
  uint64_t bits = 0;
  // Dividing the limit by the scale tests for overflow before the multiplication, which would
  // otherwise wrap to a small rate unnoticed.
  if (!parseUnsigned(digits, bits) || bits > UINT64_MAX / scale) return false;
  bytesPerSecond = bits * scale / 8;
  // Rates under 8 bit/s round down to zero bytes. They count as failures because a stored 0 means
  // unpaced.
  return bytesPerSecond > 0;
}

// Shared by the numeric options. The output keeps its old value on failure, as parseUnsigned
// writes only on success, and `what` puts the option's name at the head of the message.
bool unsignedValue(const std::string& value, uint64_t& out, const char* what, std::string& error) {
  if (parseUnsigned(value, out)) return true;
  error = std::string(what) + " must be a decimal number: " + value;
  return false;
}

// The table is built on the first call and lives until the program ends, so pointers and
// references into it stay valid. The order of its rows is the order of the usage text, and names
// must be unique: the lookup in parseOptions does not stop at the first match.
const std::vector<OptionSpec>& optionTable() {
  static const std::vector<OptionSpec> table = {
      {"--port", "N", "TCP and UDP port; 0 (the default) lets the kernel choose",
       [](const std::string& v, Options& o, std::string& e) {
         // Parsed in 64 bits so that 65536 is seen as too large; narrowing it first would turn it
         // into 0, which asks the kernel to choose.
         uint64_t port = 0;
         if (!unsignedValue(v, port, "--port", e)) return false;
         if (port > 65535) {
           e = "--port must be at most 65535";
           return false;
         }
         o.port = static_cast<uint16_t>(port);
         return true;
       }},
      {"--listen", "ADDRESS",
       "loopback address to listen on (127.x.x.x or ::1; repeatable; default 127.0.0.1), or "
       "under the link emulator its server side's address ($TACHYMARK_LINK_SERVER)",
       [](const std::string& v, Options& o, std::string& e) {
         if (!isLoopback(v) && !isEmulatedServerAddress(v)) {
           e = "--listen takes a loopback address only: " + v;
           return false;
         }
         o.addresses.push_back(v);
         return true;
       }},
      {"--time-limit", "SECONDS", "end after this many seconds (default 120)",
       [](const std::string& v, Options& o, std::string& e) {
         if (!unsignedValue(v, o.timeLimitSeconds, "--time-limit", e)) return false;
         if (o.timeLimitSeconds == 0) {
           e = "--time-limit must be at least 1";
           return false;
         }
         return true;
       }},
      {"--exit-on-eof", "", "end when standard input reaches its end",
       [](const std::string&, Options& o, std::string&) {
         o.exitOnStdinEof = true;
         return true;
       }},
      {"--log", "FILE", "append one line per connection event and command to FILE",
       [](const std::string& v, Options& o, std::string&) {
         o.logPath = v;
         return true;
       }},
      {"--key-mask", "HEX", "32-byte command-key mask as 64 hex digits (default: the build's)",
       [](const std::string& v, Options& o, std::string& e) {
         if (parseKeyMask(v, o.keyMask)) return true;
         e = "--key-mask must be 64 hex digits";
         return false;
       }},
      {"--modes", "LIST",
       "greeting encodings accepted, of aes,rotation,plain (default all); others get ERROR",
       [](const std::string& v, Options& o, std::string& e) {
         // All three are cleared first, so LIST names the complete set and an empty LIST accepts
         // no encoding. Options apply in the order given: --modes aes after --refuse-aes turns AES
         // on again.
         o.acceptAes = o.acceptRotation = o.acceptPlain = false;
         std::stringstream list(v);
         std::string mode;
         while (std::getline(list, mode, ',')) {
           if (mode == "aes") {
             o.acceptAes = true;
           } else if (mode == "rotation") {
             o.acceptRotation = true;
           } else if (mode == "plain") {
             o.acceptPlain = true;
           } else {
             // An empty item between two commas, as in "aes,,plain", ends here too.
             e = "--modes knows aes, rotation and plain, not " + mode;
             return false;
           }
         }
         return true;
       }},
      {"--refuse-aes", "", "answer an AES greeting with ERROR (same as --modes rotation,plain)",
       [](const std::string&, Options& o, std::string&) {
         o.acceptAes = false;
         return true;
       }},
      {"--server-version", "X.Y.Z", "version announced in the greeting reply (default 2.11.3)",
       [](const std::string& v, Options& o, std::string& e) {
         // The version is placed between blanks in the one-line greeting reply, so a blank would
         // shift its words and a line feed would cut the reply in two.
         if (v.empty() || v.find_first_of(" \n") != std::string::npos) {
           e = "--server-version must be one word";
           return false;
         }
         o.version = v;
         return true;
       }},
      {"--server-build", "WORD", "build word of the greeting reply",
       [](const std::string& v, Options& o, std::string& e) {
         if (v.empty() || v.find_first_of(" \n") != std::string::npos) {
           e = "--server-build must be one word";
           return false;
         }
         o.build = v;
         return true;
       }},
      {"--capabilities", "LIST", "comma-separated words of the CAPABILITIES reply",
       [](const std::string& v, Options& o, std::string&) {
         // Replaces the built-in list instead of extending it. Unlike --modes, empty items are
         // dropped, so an empty LIST leaves no capabilities at all.
         o.capabilities.clear();
         std::stringstream list(v);
         std::string word;
         while (std::getline(list, word, ',')) {
           if (!word.empty()) o.capabilities.push_back(word);
         }
         return true;
       }},
      {"--ploss-values", "1|3", "values in a PLOSS reply: received, or received dupes max-id",
       [](const std::string& v, Options& o, std::string& e) {
         if (v != "1" && v != "3") {
           e = "--ploss-values takes 1 or 3";
           return false;
         }
         // The check above has left only "1" and "3", so anything but "1" means 3 here.
         o.plossValues = v == "1" ? 1 : 3;
         return true;
       }},
      {"--pacing-rate", "BITS", "per-connection send rate in bit/s (k, M, G suffixes); reads too",
       [](const std::string& v, Options& o, std::string& e) {
         if (parseRate(v, o.pacingBytesPerSecond)) return true;
         e = "--pacing-rate must be a positive rate such as 800M";
         return false;
       }},
      {"--udp-drop", "N", "drop every N-th LOSS datagram (uncounted, unanswered)",
       [](const std::string& v, Options& o, std::string& e) {
         return unsignedValue(v, o.udpDropEvery, "--udp-drop", e);
       }},
      {"--refuse", "", "bind the TCP port but never listen, so that connects are refused",
       [](const std::string&, Options& o, std::string&) {
         o.refuseConnections = true;
         return true;
       }},
      {"--reset", "RANGE",
       "reset the connections numbered RANGE (1, 1-3, 4-) right after accepting",
       [](const std::string& v, Options& o, std::string& e) {
         // Parsed into a local first, so the optional field is set only by a valid range; an unset
         // field means no connection is reset.
         ConnectionRange range;
         if (!parseConnectionRange(v, range)) {
           e = "--reset takes a range such as 2, 1-3 or 4-";
           return false;
         }
         o.resetConnections = range;
         return true;
       }},
      {"--fault-connections", "RANGE", "faults below apply only to these connections (default all)",
       [](const std::string& v, Options& o, std::string& e) {
         if (parseConnectionRange(v, o.faultConnections)) return true;
         e = "--fault-connections takes a range such as 2, 1-3 or 4-";
         return false;
       }},
      {"--fault-on", "COMMAND", "count --close-after and --stall bytes from COMMAND's reply on",
       [](const std::string& v, Options& o, std::string& e) {
         // While this command is unset, a session counts from its first byte; once set, counting
         // waits until the command arrives.
         if (commandName(v, o.faultOnCommand)) return true;
         e = "--fault-on takes a command word such as DOWNLOAD";
         return false;
       }},
      {"--fault-limit", "N", "--close-after and --stall strike at most N connections in all",
       [](const std::string& v, Options& o, std::string& e) {
         return unsignedValue(v, o.faultLimit, "--fault-limit", e);
       }},
      {"--close-after", "BYTES", "close a connection once the server has sent BYTES on it",
       [](const std::string& v, Options& o, std::string& e) {
         uint64_t bytes = 0;
         if (!unsignedValue(v, bytes, "--close-after", e)) return false;
         // The field is optional so that 0 differs from absent: --close-after 0 closes before the
         // first byte goes out, while no option means no such close.
         o.closeAfterBytes = bytes;
         return true;
       }},
      {"--stall", "MS", "pause MS milliseconds before sending more, once --stall-after bytes went",
       [](const std::string& v, Options& o, std::string& e) {
         return unsignedValue(v, o.stallMillis, "--stall", e);
       }},
      {"--stall-after", "BYTES", "bytes sent before the stall (default 0: before the first reply)",
       [](const std::string& v, Options& o, std::string& e) {
         return unsignedValue(v, o.stallAfterBytes, "--stall-after", e);
       }},
      {"--stall-after-received", "BYTES", "stall instead once BYTES of upload payload arrived",
       [](const std::string& v, Options& o, std::string& e) {
         uint64_t bytes = 0;
         if (!unsignedValue(v, bytes, "--stall-after-received", e)) return false;
         // Once set, even to 0, this switches off the stall that counts sent bytes; the session
         // then stalls while reading an upload payload instead.
         o.stallAfterReceived = bytes;
         return true;
       }},
      {"--error", "COMMAND", "answer COMMAND with ERROR (repeatable)",
       [](const std::string& v, Options& o, std::string& e) {
         std::string name;
         if (!commandName(v, name)) {
           e = "--error takes a command word such as PING";
           return false;
         }
         o.errorCommands.insert(name);
         return true;
       }},
      {"--malformed", "COMMAND", "answer COMMAND with a line that is not its reply (repeatable)",
       [](const std::string& v, Options& o, std::string& e) {
         std::string name;
         if (!commandName(v, name)) {
           e = "--malformed takes a command word such as GETIP";
           return false;
         }
         o.malformedCommands.insert(name);
         return true;
       }},
      {"--reply", "COMMAND=TEXT",
       "answer COMMAND with TEXT (\\n \\t \\\\ \\xHH escapes; repeatable)",
       [](const std::string& v, Options& o, std::string& e) {
         std::string name;
         std::string text;
         if (!splitAssignment(v, name, text)) {
           e = "--reply takes COMMAND=TEXT";
           return false;
         }
         // A second --reply for the same command replaces the first. "PING=" is valid and stores
         // an empty text.
         o.replies[name] = unescapeArgument(text);
         return true;
       }},
      {"--delay", "COMMAND=MS", "wait MS milliseconds before answering COMMAND (repeatable)",
       [](const std::string& v, Options& o, std::string& e) {
         std::string name;
         std::string millis;
         uint64_t value = 0;
         // A bad name and a bad number share one message. The number is parsed only after the
         // split has succeeded.
         if (!splitAssignment(v, name, millis) || !parseUnsigned(millis, value)) {
           e = "--delay takes COMMAND=MS";
           return false;
         }
         o.delaysMillis[name] = value;
         return true;
       }},
      {"--ping-delays", "LIST", "wait 1st,2nd,... MS before answering the n-th PING received",
       [](const std::string& v, Options& o, std::string& e) {
         // A repeated option replaces the earlier list. "10,0,250" delays the first PING by 10 ms,
         // the second not at all and the third by 250 ms.
         o.pingDelaysMillis.clear();
         std::stringstream list(v);
         for (std::string item; std::getline(list, item, ',');) {
           uint64_t millis = 0;
           // An empty item, as in "10,,5", fails here because parseUnsigned refuses empty text.
           if (!unsignedValue(item, millis, "--ping-delays", e)) return false;
           o.pingDelaysMillis.push_back(millis);
         }
         return true;
       }},
      {"--reply-suffix", "TEXT", "append TEXT to every reply line (escapes as --reply; \\r: CR LF)",
       [](const std::string& v, Options& o, std::string&) {
         o.replySuffix = unescapeArgument(v);
         return true;
       }},
      {"--stats-break-after", "N",
       "close the upload report stream after N reports and refuse every new request",
       [](const std::string& v, Options& o, std::string& e) {
         uint64_t count = 0;
         if (!unsignedValue(v, count, "--stats-break-after", e)) return false;
         o.statsBreakAfter = count;
         return true;
       }},
      {"--stats-accept-again", "", "answer UPLOAD_STATS after --stats-break-after struck",
       [](const std::string&, Options& o, std::string&) {
         o.statsAcceptAgain = true;
         return true;
       }},
      {"--stats-line", "TEXT", "send TEXT as the next upload report (repeatable; the last repeats)",
       [](const std::string& v, Options& o, std::string&) {
         // Appended in command-line order, which is the order the report stream sends them in.
         o.statsLines.push_back(unescapeArgument(v));
         return true;
       }},
      {"--endless", "COMMAND", "answer COMMAND with a line that never ends (repeatable)",
       [](const std::string& v, Options& o, std::string& e) {
         std::string name;
         if (!commandName(v, name)) {
           e = "--endless takes a command word such as PING";
           return false;
         }
         o.endlessCommands.insert(name);
         return true;
       }},
      {"--report-fault", "FAULT",
       "upload reports nest 100000 deep (deep) or carry totals no upload has (numbers); the "
       "stream goes quiet after its first report (silent), repeats it (repeat), or counts 1/2 "
       "(half) or 1/4 (quarter) of what arrived",
       [](const std::string& v, Options& o, std::string& e) {
         // The session compares these words literally and treats one it does not know as no fault,
         // so a new fault needs an entry here as well as a branch there.
         static const std::set<std::string> faults = {"deep",   "numbers", "silent",
                                                      "repeat", "half",    "quarter"};
         if (faults.count(v) == 0) {
           e = "--report-fault takes deep, numbers, silent, repeat, half or quarter";
           return false;
         }
         o.reportFault = v;
         return true;
       }},
      {"--echo-time", "TEXT", "RECV echoes carry TEXT in place of the probe's send time",
       [](const std::string& v, Options& o, std::string& e) {
         // The empty string is refused because the UDP responder takes an empty echo time to mean
         // that the probe's own send time is echoed.
         if (v.empty() || v.find_first_of(" \n[]") != std::string::npos) {
           e = "--echo-time must be one word";
           return false;
         }
         o.echoTime = v;
         return true;
       }},
      {"--early-pongs", "N", "follow the GETIP reply with N PONG lines, in the same write",
       [](const std::string& v, Options& o, std::string& e) {
         return unsignedValue(v, o.earlyPongs, "--early-pongs", e);
       }},
  };
  return table;
}

}  // namespace

// UINT64_MAX has 20 digits, so anything longer is refused at once, even when it is padded with
// zeros. Shorter padding is fine: "007" is 7.
bool parseUnsigned(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a final 5 still
    // fits and gives UINT64_MAX, while for a final 6 the limit drops to 1844674407370955160 and
    // the number is refused.
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  // The output is touched only here, so a caller's default survives a failed parse.
  value = result;
  return true;
}

bool parseConnectionRange(const std::string& text, ConnectionRange& range) {
  size_t dash = text.find('-');
  // Starts as 1 to UINT64_MAX, so "4-" need only set the first number and keeps the open end.
  ConnectionRange parsed;
  if (dash == std::string::npos) {
    if (!parseUnsigned(text, parsed.first)) return false;
    parsed.last = parsed.first;
  } else {
    // "-3" fails here on its empty first part, and "1-2-3" fails below because its second part
    // "2-3" is no number.
    if (!parseUnsigned(text.substr(0, dash), parsed.first)) return false;
    std::string last = text.substr(dash + 1);
    if (!last.empty() && !parseUnsigned(last, parsed.last)) return false;
  }
  // Connections are numbered from 1, so a range starting at 0 is refused, as is a reversed one
  // such as "3-1".
  if (parsed.first == 0 || parsed.last < parsed.first) return false;
  range = parsed;
  return true;
}

// Has no failure result: an escape it does not know, or a single backslash at the end of the text,
// is copied as typed.
std::string unescapeArgument(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    switch (next) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x':
        // `i` stands on the x here, so both digits must lie at i + 1 and i + 2. Exactly two are
        // taken: \x414 becomes "A4". The digit test also keeps stoi from throwing.
        if (i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
          out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
          i += 2;
          break;
        }
        // Only the backslash and the x are written; the loop then copies what follows, so \xZ1
        // comes out unchanged.
        out += "\\x";
        break;
      default:
        out += '\\';
        out += next;
        break;
    }
  }
  return out;
}

// The fixed length of 64 also makes the count even, so hex[i + 1] is in range on every pass.
bool parseKeyMask(const std::string& hex, std::vector<uint8_t>& mask) {
  if (hex.size() != 64) return false;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    // stoi alone would accept pairs such as "+1" or stop early at "1g", so both characters are
    // tested first.
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
      return false;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  // Assigned only when complete. parseOptions relies on this, as an empty mask there means that
  // none was given.
  mask = bytes;
  return true;
}

// The outcome starts as not ok, so each early return reports failure unless it says otherwise.
// Handlers write straight into `options`, which may be partly filled when the parse fails.
ParseOutcome parseOptions(int argc, const char* const* argv, Options& options) {
  ParseOutcome outcome;
  const auto& table = optionTable();
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // Ends the parse at once: later arguments go unchecked and the defaults below are not filled
    // in, so a caller must look at helpRequested before using the options. A bad argument earlier
    // on the line is reported instead of the help.
    if (argument == "--help" || argument == "-h") {
      outcome.helpRequested = true;
      outcome.ok = true;
      return outcome;
    }
    std::string value;
    bool inlineValue = false;
    size_t equals = argument.find('=');
    // Only the first equals sign separates name and value, so "--reply=PING=PONG" gives "--reply"
    // and "PING=PONG".
    if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = argument.substr(equals + 1);
      argument = argument.substr(0, equals);
      inlineValue = true;
    }
    const OptionSpec* spec = nullptr;
    for (const auto& candidate : table) {
      if (argument == candidate.name) spec = &candidate;
    }
    if (!spec) {
      outcome.error = "unknown option: " + argument;
      return outcome;
    }
    bool takesValue = spec->valueName[0] != '\0';
    if (takesValue && !inlineValue) {
      if (i + 1 >= argc) {
        outcome.error = argument + " needs a value";
        return outcome;
      }
      // The next argument is taken whatever it looks like: "--log --refuse" logs to a file called
      // "--refuse". The increment keeps the loop from reading it again as an option.
      value = argv[++i];
    } else if (!takesValue && inlineValue) {
      outcome.error = argument + " takes no value";
      return outcome;
    }
    if (!spec->handle(value, options, outcome.error)) return outcome;
  }
  if (options.addresses.empty()) options.addresses.push_back("127.0.0.1");
  // The build's mask is read only when --key-mask was not given, so a bad build setting fails the
  // start only if it is needed.
  if (options.keyMask.empty() && !parseKeyMask(BuildSettings::kKeyMaskHex, options.keyMask)) {
    outcome.error = "the build's key mask is not 64 hex digits";
    return outcome;
  }
  outcome.ok = true;
  return outcome;
}

std::string usageText() {
  std::ostringstream out;
  out << "Usage: tachymark-test-server [OPTION]...\n"
         "Serves the tachymark line protocol on one TCP and one UDP loopback port with the same\n"
         "number, prints that port on the first line of standard output, and ends by itself.\n\n";
  for (const auto& spec : optionTable()) {
    std::string left = std::string("  ") + spec.name;
    if (spec.valueName[0] != '\0') left += std::string(" ") + spec.valueName;
    out << left;
    // Help starts in column 30. "  --port N" has 10 characters and gets 20 blanks; "
    // --stall-after-received BYTES" has exactly 30, which leaves no gap, so its help moves to the
    // next line.
    if (left.size() < 30) {
      out << std::string(30 - left.size(), ' ');
    } else {
      out << "\n" << std::string(30, ' ');
    }
    out << spec.help << "\n";
  }
  // --help is handled in parseOptions and has no row in the table, so its line is written by hand.
  out << "  --help                      this text\n";
  return out.str();
}

}  // namespace Quarn::LineServer
