/*
 * Collects stream bytes in current_ and moves each finished line to a queue that popFront empties.
 * heldBytes_ tracks both, without delimiters, and must change with them for the cap to hold.
 */
#include "engine/protocol/LineBuffer.h"

#include <cstring>

namespace Quarn {

LineBuffer::LineBuffer(char delimiter) : delimiter_(delimiter) {}

bool LineBuffer::append(const uint8_t* bytes, size_t length) {
  if (overflowed_) return false;
  if (!bytes || length == 0) return true;
  // Subtracting from the cap cannot wrap, since heldBytes_ never exceeds it. Delimiters in the new
  // bytes still count here.
  if (length > kMaxHeldBytes - heldBytes_) return overflow();
  heldBytes_ += length;
  const char* data = reinterpret_cast<const char*>(bytes);
  const char* end = data + length;
  while (data < end) {
    const void* found = std::memchr(data, delimiter_, static_cast<size_t>(end - data));
    const char* stop = found ? static_cast<const char*>(found) : end;
    const size_t piece = static_cast<size_t>(stop - data);
    if (piece > kMaxLineBytes - current_.size()) return overflow();
    current_.append(data, piece);
    if (!found) return true;
    heldBytes_ -= 1;  // the delimiter is not kept
    lines_.push_back(std::move(current_));
    // A moved-from string has unspecified contents, so it is emptied before the next line.
    current_.clear();
    data = stop + 1;
  }
  return true;
}

bool LineBuffer::append(const std::string& text) {
  return append(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool LineBuffer::overflow() {
  current_.clear();
  current_.shrink_to_fit();
  lines_.clear();
  heldBytes_ = 0;
  overflowed_ = true;
  return false;
}

void LineBuffer::clear() {
  current_.clear();
  lines_.clear();
  heldBytes_ = 0;
  overflowed_ = false;
}

std::string LineBuffer::popFront() {
  if (lines_.empty()) return std::string();
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  // Matches what append counted, as the delimiter was already taken off.
  heldBytes_ -= line.size();
  return line;
}

}  // namespace Quarn
