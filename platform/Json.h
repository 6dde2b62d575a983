// JSON in and out: records that serialise themselves into property trees, the
// JSON text of a tree, and the one way into Boost's JSON reader for text that
// comes from outside the program (configuration documents, the settings files,
// the server's report lines and HTTP bodies).
#pragma once

#include <cstddef>
#include <string>

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Quarn {

// Base of every record that serialises itself into a property tree.
class JsonSerializable {
 public:
  virtual ~JsonSerializable() = default;
  // The record as a tree; the base gives an empty tree.
  virtual boost::property_tree::ptree toJson() const { return boost::property_tree::ptree(); }
};

// The JSON text of a tree, indented when `pretty`. Values that are JSON numbers
// without sign or exponent ("1.50", not "007" or "-2") and the words true and
// false lose their quotes; keys always keep them. '/' is written "\/" and the
// text ends with a newline. Throws the property-tree writer's error for a tree
// that JSON cannot represent.
std::string toJsonText(const boost::property_tree::ptree& tree, bool pretty);

// Arrays and objects nest at most this deep in any outside document; the
// deepest real one nests four levels.
constexpr int kMaxJsonDepth = 512;

// Where an outside JSON text comes from, as its warnings name it, and the
// largest text of that kind that is read at all.
struct JsonSource {
  const char* name;  // "settings.json", "the result service", ...
  size_t maxBytes;
};

// Parses `text`. The size cap and the nesting guard run before the reader, which
// recurses once per level and copies the text into a tree about ten times its
// size. Throws boost::property_tree::json_parser::json_parser_error when it is
// larger than source.maxBytes (logged as a warning that names the source and
// the limit), nests deeper than kMaxJsonDepth, or is no JSON document. Any
// thread.
boost::property_tree::ptree readJsonInput(const std::string& text, const JsonSource& source);

}  // namespace Quarn
