/*
 * Cuts a byte stream that arrives in arbitrary pieces into lines, holding the unfinished one in
 * current_ and queueing finished ones, oldest first.
 */
#include "engine/stages/LineBuffer.h"

#include <cstring>

namespace Quarn {

LineBuffer::LineBuffer(char delimiter) : delimiter_(delimiter) {}

void LineBuffer::append(const uint8_t* bytes, size_t length) {
  if (!bytes || length == 0) return;
  const char* data = reinterpret_cast<const char*>(bytes);
  const char* end = data + length;
  while (data < end) {
    const void* found = std::memchr(data, delimiter_, static_cast<size_t>(end - data));
    if (!found) {
      // The tail waits for the next call: with a line feed as delimiter, "ab" and then "c\nd"
      // queue "abc" and keep "d".
      current_.append(data, static_cast<size_t>(end - data));
      return;
    }
    const char* delimiter = static_cast<const char*>(found);
    current_.append(data, static_cast<size_t>(delimiter - data));
    lines_.push_back(std::move(current_));
    // A moved-from string has unspecified contents, so it is emptied before the next line.
    current_.clear();
    data = delimiter + 1;
  }
}

void LineBuffer::append(const std::string& text) {
  append(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void LineBuffer::clear() {
  current_.clear();
  lines_.clear();
}

std::string LineBuffer::popFront() {
  if (lines_.empty()) return std::string();
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

}  // namespace Quarn
