#include "cli/text/FixJsonText.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/regex.hpp>

namespace Quarn::Tachymark {

const char* const kJsonStringBegin = "__STRING__";
const char* const kJsonStringEnd = "__ENDSTRING__";

namespace {

// Only numbers JSON can read lose their quotes: no leading zeros ("007" stays
// a string), and nothing followed by ':' (a key) is unquoted.
const boost::regex& bareValuePattern() {
  static const boost::regex pattern(
      R"re(([\[:,] ?|^\s*)"(true|false|(-?(?:0|[1-9][0-9]*)(\.[0-9]+)?))"(?!\s*:))re");
  return pattern;
}

const boost::regex& markedStringPattern() {
  static const boost::regex pattern(R"re("__STRING__(.*?)__ENDSTRING__")re");
  return pattern;
}

}  // namespace

std::string fixJsonText(const std::string& text) {
  std::string fixed = boost::regex_replace(text, bareValuePattern(), "$1$2");
  fixed = boost::regex_replace(fixed, markedStringPattern(), "\"$1\"");
  boost::algorithm::replace_all(fixed, "\\/", "/");
  return fixed;
}

}  // namespace Quarn::Tachymark
