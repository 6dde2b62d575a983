/*
 * Moves ASCII letters around their own 26-letter ring; the string and buffer forms apply
 * rotateLetter to each byte.
 */
#include "engine/protocol/LetterRotation.h"

namespace Quarn {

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
  // Rotates on to the full circle: 30 counts as 4, so 22 more makes 26. The outer modulo turns 26
  // into 0.
  rotateLetters(text, static_cast<uint8_t>((26 - n % 26) % 26));
}

}  // namespace Quarn
