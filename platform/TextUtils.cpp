#include "platform/TextUtils.h"

#include <sstream>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/regex.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace Quarn {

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

std::string generateUuid() {
  // Reads the system's random source on every call; the version and variant
  // bits are those of a version-4 UUID.
  boost::uuids::random_generator generate;
  boost::uuids::uuid id = generate();
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    uint8_t byte = id.data[i];
    if (i == 6) byte = static_cast<uint8_t>((byte & 0x0F) | 0x40);
    if (i == 8) byte = static_cast<uint8_t>((byte & 0x3F) | 0x80);
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0F]);
    if (i == 3 || i == 5 || i == 7 || i == 9) text.push_back('-');
  }
  return text;
}

uint8_t rotateLetter(uint8_t c, uint8_t n) {
  // In int, so that a large shift cannot wrap before the modulo.
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>('a' + ((c - 'a') + n) % 26);
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>('A' + ((c - 'A') + n) % 26);
  return c;
}

void rotateLetterBuffer(uint8_t* bytes, size_t length, uint8_t n) {
  if (n == 0) return;
  for (size_t i = 0; i < length; ++i) bytes[i] = rotateLetter(bytes[i], n);
}

void rotateLetters(std::string& text, uint8_t n) {
  if (n == 0) return;
  for (char& c : text) c = static_cast<char>(rotateLetter(static_cast<uint8_t>(c), n));
}

void unrotateLetters(std::string& text, uint8_t n) {
  if (n == 0) return;
  rotateLetters(text, static_cast<uint8_t>((26 - n % 26) % 26));
}

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void putBase64(std::vector<uint8_t>& out, unsigned value) {
  out.push_back(static_cast<uint8_t>(kBase64Alphabet[value & 0x3F]));
}

}  // namespace

void base64EncodeBlock(Base64EncodeState& state, const uint8_t* input, size_t length,
                       std::vector<uint8_t>& out) {
  for (size_t i = 0; i < length; ++i) {
    uint8_t byte = input[i];
    switch (state.step) {
      case 0:
        putBase64(out, byte >> 2);
        state.pending = static_cast<uint8_t>((byte & 0x03) << 4);
        state.step = 1;
        break;
      case 1:
        putBase64(out, state.pending | (byte >> 4));
        state.pending = static_cast<uint8_t>((byte & 0x0F) << 2);
        state.step = 2;
        break;
      default:
        putBase64(out, state.pending | (byte >> 6));
        putBase64(out, byte & 0x3F);
        state.pending = 0;
        state.step = 0;
        break;
    }
  }
}

void base64EncodeEnd(Base64EncodeState& state, std::vector<uint8_t>& out) {
  if (state.step == 1) {
    putBase64(out, state.pending);
    out.push_back('=');
    out.push_back('=');
  } else if (state.step == 2) {
    putBase64(out, state.pending);
    out.push_back('=');
  }
  state = Base64EncodeState();
}

void base64Encode(std::vector<uint8_t>& out, const uint8_t* input, size_t length) {
  out.clear();
  out.reserve((length + 2) / 3 * 4);
  Base64EncodeState state;
  base64EncodeBlock(state, input, length, out);
  base64EncodeEnd(state, out);
}

StatisticType parseStatisticType(const std::string& name) {
  std::string lower = boost::algorithm::to_lower_copy(name);
  if (lower == "min") return StatisticType::Min;
  if (lower == "trimmedmean") return StatisticType::TrimmedMean;
  if (lower == "median") return StatisticType::Median;
  return StatisticType::Mean;
}

std::string statisticTypeName(StatisticType type, bool shortForm) {
  switch (type) {
    case StatisticType::Mean:
      return "mean";
    case StatisticType::TrimmedMean:
      return shortForm ? "mean" : "trimmedMean";
    case StatisticType::Min:
      return "min";
    case StatisticType::Median:
      return "median";
  }
  return "unknown";
}

double bytesToMegabits(int64_t bytes) { return static_cast<double>(bytes) * 8.0 / 1e6; }

std::vector<uint8_t> copyBytes(const std::vector<uint8_t>& bytes) { return bytes; }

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

}  // namespace Quarn
