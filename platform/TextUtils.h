// Small stateless text and encoding routines shared by every subsystem: JSON text of
// property trees, random identifiers, letter rotation, base64 and statistic names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// A random version-4 UUID: 36 upper-case characters in the groups 8-4-4-4-12.
// Throws boost::uuids::entropy_error when the system's random source fails.
std::string generateUuid();

// One ASCII letter rotated forward by `n` within its case; any other byte unchanged.
uint8_t rotateLetter(uint8_t c, uint8_t n);
// Every ASCII letter of `text` rotated forward by `n`; nothing when `n` is 0.
void rotateLetters(std::string& text, uint8_t n);
// Undoes rotateLetters(text, n) for every `n`.
void unrotateLetters(std::string& text, uint8_t n);
void rotateLetterBuffer(uint8_t* bytes, size_t length, uint8_t n);

// The state of the streaming base64 encoder between blocks.
struct Base64EncodeState {
  int step = 0;         // bytes of the current three-byte group consumed (0, 1 or 2)
  uint8_t pending = 0;  // the 6-bit value built from those bytes so far
};

// Encodes `length` bytes, continuing from `state`; appends the characters to `out`.
void base64EncodeBlock(Base64EncodeState& state, const uint8_t* input, size_t length,
                       std::vector<uint8_t>& out);
// Writes the pending character and the '=' padding of an unfinished group.
void base64EncodeEnd(Base64EncodeState& state, std::vector<uint8_t>& out);
// Standard base64 (RFC 4648 alphabet, padded, no line breaks) of the input;
// `out` holds exactly the encoded text afterwards.
void base64Encode(std::vector<uint8_t>& out, const uint8_t* input, size_t length);

// The statistic a latency stage reports.
enum class StatisticType : uint32_t {
  Mean = 0,
  TrimmedMean = 1,
  Min = 2,
  Median = 3,
};

// "min", "mean", "trimmedmean" and "median" in any case; anything else is Mean.
StatisticType parseStatisticType(const std::string& name);
// "mean", "trimmedMean" ("mean" in the short form), "min", "median"; "unknown" otherwise.
std::string statisticTypeName(StatisticType type, bool shortForm);

// Bytes as megabits (bytes * 8 / 1e6).
double bytesToMegabits(int64_t bytes);

std::vector<uint8_t> copyBytes(const std::vector<uint8_t>& bytes);

// True when the whole text is a numeric IPv4 ("192.0.2.1") or IPv6 ("2001:db8::1")
// address, as inet_pton reads them; no names, ports, prefixes or zone suffixes.
bool isNumericAddress(const std::string& text);

// True when JSON text nests arrays and objects deeper than `limit` (counted
// outside strings). Boost's JSON reader recurses once per level, so outside
// documents are checked before they are read.
bool jsonNestsTooDeep(const std::string& text, int limit);

}  // namespace Quarn
