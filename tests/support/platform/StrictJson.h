// A strict JSON reader for tests of what the program writes: it accepts only
// RFC 8259 texts (UTF-8, no leading zeros, no NaN or Infinity, no trailing
// commas, no comments, one value per text) and keeps the value types, so a test
// can tell the number 12 from the string "12".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Quarn::Testing {

class JsonValue {
 public:
  enum class Kind { Null, Boolean, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // the string, or the number exactly as written
  std::vector<JsonValue> elements;
  std::vector<std::pair<std::string, JsonValue>> members;  // in document order

  bool isNumber() const { return kind == Kind::Number; }
  bool isString() const { return kind == Kind::String; }
  bool isObject() const { return kind == Kind::Object; }
  bool isArray() const { return kind == Kind::Array; }
  bool isBoolean() const { return kind == Kind::Boolean; }
  bool isNull() const { return kind == Kind::Null; }

  // The member's value; null when this is no object or has no such member.
  const JsonValue* find(const std::string& key) const;
  bool has(const std::string& key) const { return find(key) != nullptr; }
  // The member by a '.'-separated path; fails the running test when it is missing.
  const JsonValue& at(const std::string& path) const;
  // The member keys in document order.
  std::vector<std::string> keys() const;
  double number() const;
  int64_t integer() const;

  // Same kind and content, member order included.
  bool operator==(const JsonValue& other) const {
    return kind == other.kind && boolean == other.boolean && text == other.text &&
           elements == other.elements && members == other.members;
  }
  bool operator!=(const JsonValue& other) const { return !(*this == other); }
};

// The value of `text`, which must be exactly one JSON value with optional white
// space around it; nothing, with the reason and the byte offset in `error`,
// for anything a strict reader would refuse. Duplicate keys are refused too.
std::optional<JsonValue> parseStrictJson(const std::string& text, std::string* error = nullptr);

// One parsed value per line (JSON Lines); nothing when any line fails, when a
// line is empty or when the text does not end with a line break.
std::optional<std::vector<JsonValue>> parseJsonLines(const std::string& text,
                                                     std::string* error = nullptr);

// True when python3's json module, with NaN and Infinity refused, reads `text`
// as one document (run in a child process). A second opinion for the reader above.
bool pythonAcceptsJson(const std::string& text);
// The same for many texts with one child: one verdict per text, or nothing when
// python3 could not be run.
std::vector<bool> pythonAcceptsJson(const std::vector<std::string>& texts);

}  // namespace Quarn::Testing
