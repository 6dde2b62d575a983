/*
 * Turns random bytes into identifier text and byte streams into base64, and converts byte counts.
 * The streaming encoder keeps the rest of an unfinished three-byte group in a state the caller
 * owns, so input may be split anywhere. Blocks must be passed in order, with one end call after
 * the last; the one-shot form does just that on a fresh state.
 */
#include "platform/Encoding.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace Quarn {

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
    // Only the marked bits are overwritten: in byte 6, 0xAB becomes 0x4B; in byte 8, 0xFF becomes
    // 0xBF.
    if (i == 6) byte = static_cast<uint8_t>((byte & 0x0F) | 0x40);
    if (i == 8) byte = static_cast<uint8_t>((byte & 0x3F) | 0x80);
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0x0F]);
    if (i == 3 || i == 5 || i == 7 || i == 9) text.push_back('-');
  }
  return text;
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
    // For "Man", 0x4D emits 19 (T) and leaves 16, 0x61 emits 16|6 = 22 (W) and leaves 4, and 0x6E
    // emits 4|1 = 5 (F) and then 46 (u).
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
  // "M" alone ends as "TQ==" and "Ma" as "TWE="; at step 0 nothing is owed.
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
  // The input must not lie inside `out`, which is emptied before the input is read.
  out.clear();
  out.reserve((length + 2) / 3 * 4);
  Base64EncodeState state;
  base64EncodeBlock(state, input, length, out);
  base64EncodeEnd(state, out);
}

double bytesToMegabits(int64_t bytes) { return static_cast<double>(bytes) * 8.0 / 1e6; }

std::vector<uint8_t> copyBytes(const std::vector<uint8_t>& bytes) { return bytes; }

}  // namespace Quarn
