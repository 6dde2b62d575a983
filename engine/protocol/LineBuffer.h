// Splits a byte stream into delimiter-terminated lines. Bytes arrive in pieces
// of any size (one socket read each); a line that arrives over several reads
// becomes one line once its delimiter has come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace Quarn {

// Not shared between threads: each reader keeps its own.
class LineBuffer {
 public:
  // The peer decides how much arrives, so what the buffer holds is capped. The
  // longest real line, an enciphered upload report, is under 200 bytes.
  static constexpr size_t kMaxLineBytes = 8192;
  // All waiting lines and the unfinished one together.
  static constexpr size_t kMaxHeldBytes = 65536;

  explicit LineBuffer(char delimiter = '\n');

  // Appends `length` bytes and splits off every line they complete. A trailing
  // piece without a delimiter waits for later appends; it never becomes a line
  // on its own. Consecutive delimiters give empty lines. False when a line
  // grows past kMaxLineBytes or the buffer past kMaxHeldBytes: the buffer then
  // drops everything and takes nothing more until clear(), like a broken
  // stream.
  bool append(const uint8_t* bytes, size_t length);
  bool append(const std::string& text);

  // No complete line is waiting.
  bool isEmpty() const { return lines_.empty(); }
  // The number of complete lines waiting.
  size_t size() const { return lines_.size(); }
  // Removes and returns the oldest complete line, without its delimiter; an
  // empty text when none is waiting.
  std::string popFront();
  // Drops every waiting line and the unfinished one, and takes bytes again.
  void clear();
  // The bytes of the unfinished line.
  const std::string& pending() const { return current_; }
  // An append went past a cap since the last clear().
  bool overflowed() const { return overflowed_; }

 private:
  bool overflow();

  const char delimiter_;
  std::string current_;            // the unfinished line
  std::deque<std::string> lines_;  // complete lines, oldest first
  size_t heldBytes_ = 0;           // of lines_ and current_
  bool overflowed_ = false;
};

}  // namespace Quarn
