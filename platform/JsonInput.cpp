/*
 * Turns outside text into a property tree in three steps, size check, nesting check, then Boost's
 * reader, and reports a refusal at any of them as the same exception type carrying the source's
 * name.
 */
#include "platform/JsonInput.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "platform/Logger.h"
#include "platform/TextUtils.h"

namespace Quarn {

boost::property_tree::ptree readJsonInput(const std::string& text, const JsonSource& source) {
  using boost::property_tree::json_parser_error;
  // A text of exactly maxBytes still passes.
  if (text.size() > source.maxBytes) {
    writeLog(LogWarning, __LINE__, "%s is larger than %zu bytes and is not read", source.name,
             source.maxBytes);
    throw json_parser_error("larger than " + std::to_string(source.maxBytes) + " bytes",
                            source.name, 0);
  }
  // With the limit at 512, the 513th open bracket throws before the recursive reader starts.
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
