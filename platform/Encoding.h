// Small stateless encoders shared by every subsystem: random identifiers, base64
// and two conversions of byte counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quarn {

// A random version-4 UUID: 36 upper-case characters in the groups 8-4-4-4-12.
// Throws boost::uuids::entropy_error when the system's random source fails.
std::string generateUuid();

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

// Bytes as megabits (bytes * 8 / 1e6).
double bytesToMegabits(int64_t bytes);

// A new vector holding the same bytes.
std::vector<uint8_t> copyBytes(const std::vector<uint8_t>& bytes);

}  // namespace Quarn
