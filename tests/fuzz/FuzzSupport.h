// What the fuzz targets share: a reader over libFuzzer's input and a socket
// whose peer sends that input, so that the real stage code reads it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Socket.h"

namespace Quarn::Fuzzing {

// Takes the input apart from the front.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return empty() ? 0 : data_[at_++]; }
  // Up to `count` bytes; fewer at the end.
  std::string bytes(size_t count) {
    const size_t taken = std::min(count, size_ - std::min(at_, size_));
    std::string text(reinterpret_cast<const char*>(data_ + std::min(at_, size_)), taken);
    at_ += taken;
    return text;
  }
  std::string rest() { return bytes(size_); }
  int64_t number() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
    return static_cast<int64_t>(value);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A connected socket whose peer sends `replies` and then closes. Each read
// hands out at most `piece` bytes, so that lines arrive split; every write is
// taken whole.
class PeerSocket : public ISocket {
 public:
  PeerSocket(std::string replies, size_t piece) : replies_(std::move(replies)), piece_(piece) {}

  std::string destinationAddress() override { return "127.0.0.1"; }
  uint16_t port() override { return 8080; }
  bool isOpen() override { return open_; }
  bool isConnected() override { return open_; }
  StatusResult open() override {
    open_ = true;
    return StatusResult::success();
  }
  IoResult read(void* buffer, size_t length, OnEagain, TransferFlagsUse) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!open_) return IoResult::failure(Error(kErrorNotOpen, "Socket not open"));
    const size_t count = std::min({length, piece_, replies_.size() - at_});
    std::memcpy(buffer, replies_.data() + at_, count);
    at_ += count;
    return IoResult::success(static_cast<int64_t>(count));
  }
  IoResult write(const void*, size_t length, OnEagain, TransferFlagsUse) override {
    if (!open_) return IoResult::failure(Error(kErrorNotOpen, "Socket not open"));
    return IoResult::success(static_cast<int64_t>(length));
  }
  void close() override { open_ = false; }
  int fd() override { return open_ ? 3 : -1; }

 private:
  std::mutex mutex_;
  const std::string replies_;
  const size_t piece_;
  size_t at_ = 0;
  std::atomic<bool> open_{false};
};

}  // namespace Quarn::Fuzzing
