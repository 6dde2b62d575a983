/*
 * Turns the command line into Options, and Options into the settings of the two directions. One
 * table holds each option's name, value, help text and handler, so parsing and the usage text
 * cannot drift apart. parseOptions() finds the row, fetches the value and lets the handler check
 * and store it in the shared, up or down group; the words after -- become the client command.
 * resolvePath() runs afterwards and merges the groups, since a queue given in bandwidth-delay
 * products depends on the rate and on both delays, whatever order they were given in.
 */
#include "Options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>

namespace Quarn::LinkEmulator {

namespace {

// A full IP packet in bytes, the unit of the smallest queue resolveDirection() gives for a size in
// bandwidth-delay products.
constexpr size_t kFullPacket = 1500;

using Handler = std::function<bool(const std::string& value, Options& options,
                                   DirectionOptions& group, std::string& error)>;

// A handler receives both the whole Options and one direction group. Per-direction options write
// to the group and so work unchanged for all three spellings; the others write to Options. A
// handler returns false with an error text to end the parsing.
struct OptionSpec {
  const char* name;
  const char* valueName;  // empty for a flag
  bool perDirection;      // also --up-NAME and --down-NAME
  const char* help;
  Handler handle;
};

// At most 19 digits are taken: the largest such number, 9999999999999999999, still fits into 64
// bits, so the loop cannot overflow. Signs, blanks and empty text are refused, and value is
// untouched on failure.
bool parseUnsigned(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  value = result;
  return true;
}

// A decimal number with an optional suffix from `suffixes` (name, scale).
bool parseScaled(const std::string& text,
                 const std::vector<std::pair<std::string, double>>& suffixes, double& value) {
  std::string digits = text;
  double scale = 1;
  for (const auto& [suffix, factor] : suffixes) {
    // Something has to stand before the suffix, so a lone k is left whole and then refused as a
    // number. Just one suffix is removed: 1.5M becomes 1.5 times 1000000, while 1kk leaves 1k and
    // fails.
    if (digits.size() > suffix.size() &&
        digits.compare(digits.size() - suffix.size(), suffix.size(), suffix) == 0) {
      digits.resize(digits.size() - suffix.size());
      scale = factor;
      break;
    }
  }
  double number = 0;
  if (!parseDecimal(digits, number)) return false;
  value = number * scale;
  return std::isfinite(value);
}

// Returns false so that a handler can store its message and refuse the value in a single return
// statement.
bool fail(std::string& error, const std::string& message) {
  error = message;
  return false;
}

// Built on the first call and kept for the whole run, so the row pointers findOption() returns
// stay valid. The order of the rows is the order of the help text.
const std::vector<OptionSpec>& optionTable() {
  static const std::vector<OptionSpec> table = {
      {"--delay", "MS", true, "one-way delay in milliseconds, fractions allowed (default 0)",
       [](const std::string& v, Options&, DirectionOptions& g, std::string& e) {
         double millis = 0;
         // Only the upper limit needs a check, here and in the handlers below, because
         // parseDecimal() accepts no minus sign.
         if (!parseDecimal(v, millis) || millis > 60000) {
           return fail(e, "--delay takes milliseconds from 0 to 60000: " + v);
         }
         g.delayMillis = millis;
         return true;
       }},
      {"--rate", "BITS", true,
       "bottleneck rate in bit/s of IP packets, k M G suffixes (default none: no bottleneck)",
       [](const std::string& v, Options&, DirectionOptions& g, std::string& e) {
         uint64_t rate = 0;
         if (!parseRate(v, rate)) return fail(e, "--rate takes a rate such as 100M: " + v);
         g.rateBitsPerSecond = rate;
         return true;
       }},
      {"--rate-at", "S:BITS", true,
       "from S seconds of the schedule on, the bottleneck carries BITS (repeatable)",
       [](const std::string& v, Options&, DirectionOptions& g, std::string& e) {
         RateStep step;
         if (!parseRateStep(v, step)) {
           return fail(e, "--rate-at takes seconds and a rate such as 3:200M: " + v);
         }
         // Steps add up over repeated options and may come in any order; resolveDirection() sorts
         // them. A repeated --delay or --rate replaces the earlier value instead.
         g.schedule.push_back(step);
         return true;
       }},
      {"--schedule-from", "data|link", false,
       "the schedule's seconds count from each direction's first TCP packet of 1000 bytes or "
       "more (data, the default) or from the link coming up (link)",
       [](const std::string& v, Options& o, DirectionOptions&, std::string& e) {
         if (v != "data" && v != "link") return fail(e, "--schedule-from takes data or link: " + v);
         o.scheduleFromData = v == "data";
         return true;
       }},
      {"--queue", "BYTES", true, "drop-tail queue before the bottleneck, k M Ki Mi suffixes",
       [](const std::string& v, Options&, DirectionOptions& g, std::string& e) {
         uint64_t bytes = 0;
         if (!parseBytes(v, bytes)) return fail(e, "--queue takes bytes such as 250k: " + v);
         // --queue and --queue-bdp fill the same field, so the one given last for a group wins.
         // The flag tells resolveDirection() whether the number is bytes or a multiple of the
         // bandwidth-delay product.
         g.queue = QueueSize{false, static_cast<double>(bytes)};
         return true;
       }},
      {"--queue-bdp", "N", true,
       "the queue in bandwidth-delay products: N x rate x RTT (default 1)",
       [](const std::string& v, Options&, DirectionOptions& g, std::string& e) {
         double bdp = 0;
         if (!parseDecimal(v, bdp) || bdp > 1000) {
           return fail(e, "--queue-bdp takes a number from 0 to 1000: " + v);
         }
         g.queue = QueueSize{true, bdp};
         return true;
       }},
      {"--loss", "PERCENT", true, "random loss of arriving packets, 0 to 100 (default 0)",
       [](const std::string& v, Options&, DirectionOptions& g, std::string& e) {
         double percent = 0;
         if (!parseDecimal(v, percent) || percent > 100) {
           return fail(e, "--loss takes a percentage from 0 to 100: " + v);
         }
         // Kept as a percentage here; resolveDirection() divides it by 100 to get the probability
         // that LossDraw compares with.
         g.lossPercent = percent;
         return true;
       }},
      {"--seed", "N", false, "seed of the random loss (default 1); the same seed, the same draws",
       [](const std::string& v, Options& o, DirectionOptions&, std::string& e) {
         if (!parseUnsigned(v, o.seed)) return fail(e, "--seed takes a decimal number: " + v);
         return true;
       }},
      {"--stats", "FILE", false, "write the counts to FILE as JSON when the run ends",
       [](const std::string& v, Options& o, DirectionOptions&, std::string& e) {
         if (v.empty()) return fail(e, "--stats needs a file name");
         o.statsPath = v;
         return true;
       }},
      {"--interval", "MS", false, "length of a counting interval in milliseconds (default 100)",
       [](const std::string& v, Options& o, DirectionOptions&, std::string& e) {
         if (!parseUnsigned(v, o.intervalMillis) || o.intervalMillis == 0 ||
             o.intervalMillis > 3600000) {
           return fail(e, "--interval takes whole milliseconds from 1 to 3600000: " + v);
         }
         return true;
       }},
      {"--tcp-wmem", "\"MIN DEF MAX\"", false, "net.ipv4.tcp_wmem of both namespaces",
       [](const std::string& v, Options& o, DirectionOptions&, std::string& e) {
         if (!parseBufferTriple(v, o.tcpWmem)) {
           return fail(e, "--tcp-wmem takes three byte counts such as \"4096 16384 67108864\"");
         }
         return true;
       }},
      {"--tcp-rmem", "\"MIN DEF MAX\"", false, "net.ipv4.tcp_rmem of both namespaces",
       [](const std::string& v, Options& o, DirectionOptions&, std::string& e) {
         if (!parseBufferTriple(v, o.tcpRmem)) {
           return fail(e, "--tcp-rmem takes three byte counts such as \"4096 131072 67108864\"");
         }
         return true;
       }},
      {"--cc", "NAME", false,
       "congestion control of every TCP socket the two commands make (cubic, bbr, reno)",
       [](const std::string& v, Options& o, DirectionOptions&, std::string& e) {
         // The character list is lower case only, so bbr passes while BBR or a name with a blank
         // is refused.
         if (v.empty() || v.size() > 15 ||
             v.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
           return fail(e, "--cc takes the name of a congestion control such as cubic: " + v);
         }
         o.congestionControl = v;
         return true;
       }},
      {"--server", "COMMAND", false, "run COMMAND (with /bin/sh -c) in the server namespace",
       [](const std::string& v, Options& o, DirectionOptions&, std::string&) {
         o.serverCommand = v;
         return true;
       }},
      {"--wait-listen", "PORT", false,
       "start the client command once a TCP socket listens on PORT on the server side (repeatable)",
       [](const std::string& v, Options& o, DirectionOptions&, std::string& e) {
         uint64_t port = 0;
         if (!parseUnsigned(v, port) || port == 0 || port > 65535) {
           return fail(e, "--wait-listen takes a port from 1 to 65535: " + v);
         }
         // Ports collect over repeated options. The range check above makes the narrowing to 16
         // bits lossless.
         o.waitListenPorts.push_back(static_cast<uint16_t>(port));
         return true;
       }},
      {"--time-limit", "SECONDS", false,
       "end the client command after this long, fractions allowed (default 120)",
       [](const std::string& v, Options& o, DirectionOptions&, std::string& e) {
         if (!parseDecimal(v, o.timeLimitSeconds) || o.timeLimitSeconds <= 0 ||
             o.timeLimitSeconds > 86400) {
           return fail(e, "--time-limit takes seconds above 0, at most 86400: " + v);
         }
         return true;
       }},
  };
  return table;
}

// The table row `argument` names, and the option group it sets.
const OptionSpec* findOption(const std::string& argument, Options& options,
                             DirectionOptions*& group) {
  for (const OptionSpec& spec : optionTable()) {
    // The name without its dashes, so that --delay also answers to --up-delay and --down-delay.
    const std::string bare = std::string(spec.name).substr(2);
    group = &options.both;
    if (argument == spec.name) return &spec;
    // Options for the whole run have no direction forms, so --up-seed falls through and is
    // reported as unknown.
    if (!spec.perDirection) continue;
    if (argument == "--up-" + bare) {
      group = &options.up;
      return &spec;
    }
    if (argument == "--down-" + bare) {
      group = &options.down;
      return &spec;
    }
  }
  return nullptr;
}

// Each field is settled on its own: the direction's value, else the shared one, else the default.
// With --delay 10 --up-delay 30, up gets 30 ms and down gets 10 ms, while a shared --rate still
// applies to both.
PathSettings resolveDirection(const DirectionOptions& own, const DirectionOptions& both,
                              double roundTripMillis) {
  PathSettings settings;
  const double delay = own.delayMillis.value_or(both.delayMillis.value_or(0));
  // Milliseconds become whole nanoseconds by rounding, so 0.25 ms is 250000.
  settings.delay = static_cast<Nanos>(std::llround(delay * 1e6));
  settings.rateBitsPerSecond = own.rateBitsPerSecond.value_or(both.rateBitsPerSecond.value_or(0));
  const QueueSize queue = own.queue.value_or(both.queue.value_or(QueueSize{}));
  if (queue.inBdp) {
    // Bits per second over 8 times the round trip in seconds: 100 Mbit/s and 40 ms give 500000
    // bytes, and --queue-bdp 0.5 makes that 250000. The first rate counts, not the later steps of
    // a schedule. Without a rate the product is 0 and Direction does not use the queue size.
    const double bdpBytes =
        static_cast<double>(settings.rateBitsPerSecond) / 8 * roundTripMillis / 1000;
    settings.queueBytes = static_cast<uint64_t>(std::llround(queue.value * bdpBytes));
    // A path without delay has no BDP; its queue still takes a burst of two.
    if (queue.value > 0)
      settings.queueBytes = std::max<uint64_t>(settings.queueBytes, 2 * kFullPacket);
  } else {
    // A size given in bytes is taken as it is, without the two-packet minimum above, so a small
    // --queue stays small.
    settings.queueBytes = static_cast<uint64_t>(queue.value);
  }
  settings.lossProbability = own.lossPercent.value_or(both.lossPercent.value_or(0)) / 100;
  // A direction's own steps replace the shared schedule as a whole; the two are not merged.
  settings.schedule = own.schedule.empty() ? both.schedule : own.schedule;
  // In time order; a later step given for the same moment replaces an earlier one.
  std::stable_sort(settings.schedule.begin(), settings.schedule.end(),
                   [](const RateStep& a, const RateStep& b) { return a.from < b.from; });
  // The stable sort keeps steps of the same moment in the order they were given, so dropping the
  // previous one leaves the last. 3:200M, 1:50M, 3:80M becomes 1:50M, 3:80M. Direction::rateAt()
  // stops at the first step still to come and so depends on this order.
  std::vector<RateStep> unique;
  for (const RateStep& step : settings.schedule) {
    if (!unique.empty() && unique.back().from == step.from) unique.pop_back();
    unique.push_back(step);
  }
  settings.schedule = unique;
  return settings;
}

}  // namespace

// Accepts digits with at most one point, so 5, .5 and 5. pass, while signs, exponents, hexadecimal
// and words such as inf, which strtod() would take, do not. The result is therefore never
// negative. On text refused by these checks value keeps its old content.
bool parseDecimal(const std::string& text, double& value) {
  if (text.empty() || text.size() > 40) return false;
  bool point = false;
  for (char c : text) {
    if (c == '.' && !point) {
      point = true;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  if (text == ".") return false;
  value = std::strtod(text.c_str(), nullptr);
  return std::isfinite(value);
}

// Splits at the first colon: 3:200M gives a start of 3000000000 ns and a rate of 200000000. A
// second colon ends up in the rate and is refused there. step is written only when both halves are
// valid, and parseRate() ensures that its rate is above 0.
bool parseRateStep(const std::string& text, RateStep& step) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  double seconds = 0;
  uint64_t rate = 0;
  if (!parseDecimal(text.substr(0, colon), seconds) || seconds > 86400 ||
      !parseRate(text.substr(colon + 1), rate)) {
    return false;
  }
  step.from = static_cast<Nanos>(std::llround(seconds * 1e9));
  step.rateBitsPerSecond = rate;
  return true;
}

bool parseRate(const std::string& text, uint64_t& bitsPerSecond) {
  double bits = 0;
  if (!parseScaled(text, {{"k", 1e3}, {"M", 1e6}, {"G", 1e9}}, bits)) return false;
  // Below 1 is refused because a rate of 0 means no bottleneck in PathSettings and must not come
  // from a typed value. The upper limit also keeps the rounding below within range.
  if (bits < 1 || bits > 1e12) return false;
  bitsPerSecond = static_cast<uint64_t>(std::llround(bits));
  return true;
}

// Unlike a rate, 0 is allowed: such a queue drops each packet that would have to wait. 250k is
// 250000 bytes and 64Ki is 65536; the suffixes are case-sensitive.
bool parseBytes(const std::string& text, uint64_t& bytes) {
  double value = 0;
  if (!parseScaled(text, {{"Ki", 1024.0}, {"Mi", 1048576.0}, {"k", 1e3}, {"M", 1e6}}, value)) {
    return false;
  }
  if (value > 1e10) return false;
  bytes = static_cast<uint64_t>(std::llround(value));
  return true;
}

// The words may be separated by any white space and are joined again with single blanks. The three
// have to be in rising order, equal values allowed: 4096 16384 67108864 passes, 4096 2000 67108864
// does not. normalized is written only on success.
bool parseBufferTriple(const std::string& text, std::string& normalized) {
  std::istringstream words(text);
  std::string word;
  std::vector<uint64_t> values;
  while (words >> word) {
    uint64_t value = 0;
    if (!parseUnsigned(word, value) || value > (1ull << 31)) return false;
    values.push_back(value);
  }
  if (values.size() != 3 || values[0] > values[1] || values[1] > values[2]) return false;
  normalized =
      std::to_string(values[0]) + " " + std::to_string(values[1]) + " " + std::to_string(values[2]);
  return true;
}

// Stops at the first problem with ok still false and the reason in error. Handlers store as they
// go, so after a failure options may be partly filled and should not be used.
ParseOutcome parseOptions(int argc, const char* const* argv, Options& options) {
  ParseOutcome outcome;
  int i = 1;
  for (; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--") {
      ++i;
      break;
    }
    // Help ends the parsing at once with ok set and no client command demanded, so a caller has to
    // look at helpRequested before it uses the options. A mistake further left is still reported
    // first.
    if (argument == "--help" || argument == "-h") {
      outcome.helpRequested = true;
      outcome.ok = true;
      return outcome;
    }
    if (argument.rfind("--", 0) != 0) {
      outcome.error = "unexpected word " + argument + " (the client command goes after --)";
      return outcome;
    }
    std::string value;
    bool inlineValue = false;
    // The first equals sign ends the name and the rest belongs to the value, so --server=A=1 run
    // passes A=1 run.
    const size_t equals = argument.find('=');
    if (equals != std::string::npos) {
      value = argument.substr(equals + 1);
      argument.resize(equals);
      inlineValue = true;
    }
    DirectionOptions* group = nullptr;
    const OptionSpec* spec = findOption(argument, options, group);
    if (!spec) {
      outcome.error = "unknown option: " + argument;
      return outcome;
    }
    const bool takesValue = spec->valueName[0] != '\0';
    if (takesValue && !inlineValue) {
      if (i + 1 >= argc) {
        outcome.error = argument + " needs a value";
        return outcome;
      }
      // The next argument is taken whatever it looks like, even if it starts with dashes; the
      // increment keeps the loop from reading it as an option.
      value = argv[++i];
    } else if (!takesValue && inlineValue) {
      outcome.error = argument + " takes no value";
      return outcome;
    }
    if (!spec->handle(value, options, *group, outcome.error)) return outcome;
  }
  // The words after -- are kept apart exactly as given, including any that look like options.
  for (; i < argc; ++i) options.clientCommand.emplace_back(argv[i]);
  // Checked after the loop because --rate may follow --rate-at. Each direction needs a first rate
  // of its own or a shared one: --up-rate 10M --rate-at 3:20M is refused, since the shared
  // schedule also applies to down, which has no rate.
  for (const DirectionOptions* own : {&options.up, &options.down}) {
    const bool scheduled = !own->schedule.empty() || !options.both.schedule.empty();
    if (scheduled && !own->rateBitsPerSecond && !options.both.rateBitsPerSecond) {
      outcome.error = "--rate-at needs a bottleneck: give its first rate with --rate";
      return outcome;
    }
  }
  if (options.clientCommand.empty()) {
    outcome.error = "no client command: give it after --";
    return outcome;
  }
  outcome.ok = true;
  return outcome;
}

std::string usageText() {
  std::ostringstream out;
  out << "Usage: tachymark-link-emulator [OPTION]... -- COMMAND [ARGUMENT]...\n"
         "Emulates a network path between two network namespaces, inside the one it runs in\n"
         "(which must be private: unshare -rn): one-way delay, bottleneck rate, drop-tail\n"
         "queue and random loss, per direction. COMMAND runs on the client side (10.200.0.1),\n"
         "--server's command on the server side (10.200.0.2); both see TACHYMARK_LINK_CLIENT,\n"
         "TACHYMARK_LINK_SERVER and the namespaces' paths TACHYMARK_LINK_CLIENT_NETNS and\n"
         "TACHYMARK_LINK_SERVER_NETNS (for nsenter --net=). When COMMAND ends, the server's\n"
         "command is ended, the counts are written, and the emulator exits with COMMAND's\n"
         "status (124: the time limit ended it; 125: the emulator itself failed).\n\n"
         "Path options set both directions; --up-NAME sets client to server only, --down-NAME\n"
         "server to client only.\n";
  for (const OptionSpec& spec : optionTable()) {
    // The two dashes are skipped in the name because the prefix already brings them: --delay is
    // shown as --[up-|down-]delay.
    std::string left = spec.perDirection ? std::string("  --[up-|down-]") + (spec.name + 2)
                                         : std::string("  ") + spec.name;
    if (spec.valueName[0] != '\0') left += std::string(" ") + spec.valueName;
    out << left;
    // Help texts start at column 32. The left part of --rate-at is 29 characters wide and gets 3
    // blanks; one of 32 or more would push its help to the next line, so that the two never touch.
    if (left.size() < 32) {
      out << std::string(32 - left.size(), ' ');
    } else {
      out << "\n" << std::string(32, ' ');
    }
    out << spec.help << "\n";
  }
  out << "  --help                        this text\n";
  return out.str();
}

// Expects options that parseOptions() accepted. The round trip is the sum of both one-way delays,
// so it is worked out before either direction is resolved: 10 ms up and 30 ms down give both
// queues a round trip of 40 ms.
ResolvedPath resolvePath(const Options& options) {
  const double upDelay = options.up.delayMillis.value_or(options.both.delayMillis.value_or(0));
  const double downDelay = options.down.delayMillis.value_or(options.both.delayMillis.value_or(0));
  const double roundTrip = upDelay + downDelay;
  ResolvedPath path{resolveDirection(options.up, options.both, roundTrip),
                    resolveDirection(options.down, options.both, roundTrip)};
  path.up.scheduleFromData = path.down.scheduleFromData = options.scheduleFromData;
  return path;
}

}  // namespace Quarn::LinkEmulator
