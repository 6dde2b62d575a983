// The letter rotation of the line protocol's command encoding: every ASCII letter
// moved forward within its case, anything else unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Quarn {

// One ASCII letter rotated forward by `n` within its case; any other byte unchanged.
uint8_t rotateLetter(uint8_t c, uint8_t n);
// Every ASCII letter of `text` rotated forward by `n`; nothing when `n` is 0.
void rotateLetters(std::string& text, uint8_t n);
// Undoes rotateLetters(text, n) for every `n`.
void unrotateLetters(std::string& text, uint8_t n);
// rotateLetters on a byte range.
void rotateLetterBuffer(uint8_t* bytes, size_t length, uint8_t n);

}  // namespace Quarn
