// The command line through the program's option table and handlers. Words are
// separated by zero bytes. Where the program would end (usage, version, an
// option error) the handlers here stop the parse instead.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options/Options.h"

namespace {

// Turns the input into an argument vector, parses it with a subclass of the real options, then
// calls the getters that interpret the parsed values. Stopped is thrown from the overrides and
// unwinds the parse to the catch at the end, which also skips those getters. Other exceptions
// escape as crashes.
struct Stopped {};

class FuzzOptions : public Quarn::Tachymark::Options {
 public:
  FuzzOptions() : Options("tachymark") { setStreams(&out_, &out_); }
  [[noreturn]] void printUsage(const Quarn::CLI::OptionParserState*, int) const override {
    throw Stopped();
  }
  int handleOption(Quarn::CLI::OptionParserState* state, const Quarn::CLI::OptionRecord& record,
                   const char* value) override {
    if (record.longName != nullptr && std::strcmp(record.longName, "version") == 0) {
      throw Stopped();
    }
    return Options::handleOption(state, record, value);
  }

 private:
  // Takes the place of both output streams, keeping printed text in memory.
  std::ostringstream out_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"tachymark"};
  const std::string text(reinterpret_cast<const char*>(data), size);
  // With `<=`, a trailing zero byte yields an empty last word: "-a\0" gives "-a" and "". The limit
  // of 64 includes the program name.
  for (size_t start = 0; start <= text.size() && words.size() < 64;) {
    const size_t end = std::min(text.find('\0', start), text.size());
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> argv;
  // These pointers reach into `words`, which must not change from here on.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  FuzzOptions options;
  options.defineOptionsForProgram();
  try {
    options.parse(
        static_cast<int>(words.size()), argv.data(),
        [&options](Quarn::CLI::OptionParserState& state, const Quarn::CLI::OptionRecord& record,
                   const char* value) { return options.handleOption(&state, record, value); });
    options.getSourceBinding();
    // A server is only looked up when a host or positive id was given.
    if (options.getServerHost() != nullptr || options.getServerId() > 0) {
      options.getSpecifiedServer();
    }
    options.getFormat("human-readable");
  } catch (const Stopped&) {
  }
  return 0;
}
