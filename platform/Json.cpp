#include "platform/Json.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/regex.hpp>

#include "platform/Logger.h"

namespace Quarn {

namespace {

// True when JSON text nests arrays and objects deeper than `limit` (counted
// outside strings).
bool jsonNestsTooDeep(const std::string& text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string toJsonText(const boost::property_tree::ptree& tree, bool pretty) {
  std::ostringstream stream;
  boost::property_tree::write_json(stream, tree, pretty);

  // A quoted value that is true, false or an unsigned JSON number loses its quotes
  // where it stands as a value: after '[', ':' or ',' (one optional blank) or
  // alone at a line start. The writer escapes every quote inside a text, so the
  // opening quote of a match always starts a text of its own. The look-ahead
  // keeps keys quoted; the number form rejects leading zeros such as "007".
  static const boost::regex unquote(
      "([\\[:,] ?|^\\s*)\"(true|false|(?:0|[1-9][0-9]*)(?:\\.[0-9]+)?)\"(?!\\s*:)");
  return boost::regex_replace(stream.str(), unquote, "$1$2");
}

boost::property_tree::ptree readJsonInput(const std::string& text, const JsonSource& source) {
  using boost::property_tree::json_parser_error;
  if (text.size() > source.maxBytes) {
    writeLog(LogWarning, __LINE__, "%s is larger than %zu bytes and is not read", source.name,
             source.maxBytes);
    throw json_parser_error("larger than " + std::to_string(source.maxBytes) + " bytes",
                            source.name, 0);
  }
  if (jsonNestsTooDeep(text, kMaxJsonDepth)) {
    throw json_parser_error("nesting too deep", source.name, 0);
  }
  boost::property_tree::ptree tree;
  std::istringstream stream(text);
  try {
    boost::property_tree::read_json(stream, tree);
  } catch (const json_parser_error& error) {
    throw json_parser_error(error.message(), source.name, error.line());  // names the source
  }
  return tree;
}

}  // namespace Quarn
