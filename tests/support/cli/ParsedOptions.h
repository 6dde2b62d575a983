// A command-line options record parsed from an argument list in this process,
// for tests of the options' users. Only for command lines that do not end the
// process (no help, version or errors).
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options/Options.h"

namespace Quarn::Testing {

class ParsedOptions {
 public:
  // The arguments after the program name, e.g. {"--unit=kibps", "-p", "no"}.
  explicit ParsedOptions(const std::vector<std::string>& arguments)
      : options_(std::make_unique<Tachymark::Options>("tachymark")) {
    storage_.push_back("tachymark");
    storage_.insert(storage_.end(), arguments.begin(), arguments.end());
    for (std::string& word : storage_) argv_.push_back(word.data());
    argv_.push_back(nullptr);
    Tachymark::Options& options = *options_;
    options.setStreams(&out_, &err_);
    options.defineOptionsForProgram();
    options.parse(
        static_cast<int>(storage_.size()), argv_.data(),
        [&options](CLI::OptionParserState& state, const CLI::OptionRecord& record,
                   const char* value) { return options.handleOption(&state, record, value); });
  }
  ParsedOptions(const ParsedOptions&) = delete;
  ParsedOptions& operator=(const ParsedOptions&) = delete;

  Tachymark::Options& operator*() { return *options_; }
  Tachymark::Options* operator->() { return options_.get(); }
  const Tachymark::Options* get() const { return options_.get(); }

 private:
  std::vector<std::string> storage_;  // the text options point into it
  std::vector<char*> argv_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::unique_ptr<Tachymark::Options> options_;
};

}  // namespace Quarn::Testing
