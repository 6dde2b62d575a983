// Standard output that knows whether it was written: std::cout's buffer writes
// to descriptor 1 itself, so that the error of the first write that failed is
// kept for the end of the run (stdio only keeps a flag).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

#include "platform/Process.h"

namespace Quarn {

namespace {

// Line-buffered, as stdio buffers a terminal: whatever ends with a line break,
// or fills the buffer, is written at once. Each call takes the buffer's own
// mutex, so writers on several threads never interleave inside one call.
class CheckedOutputBuffer : public std::streambuf {
 public:
  explicit CheckedOutputBuffer(int fd) : fd_(fd) { pending_.reserve(kCapacity); }

  // Writes what is pending and closes the descriptor; returns the first write
  // error, or the close's, 0 when there was none. Later writes are dropped, so
  // that none reaches a file that takes the descriptor's number.
  int close() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (closed_) return error_;
    if (error_ == 0) writePending();
    closed_ = true;
    if (::close(fd_) != 0 && errno != EINTR && error_ == 0) error_ = errno;
    return error_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (error_ != 0 || closed_) return 0;
    pending_.append(text, static_cast<size_t>(count));
    const bool lineEnds = std::memchr(text, '\n', static_cast<size_t>(count)) != nullptr;
    if ((lineEnds || pending_.size() >= kCapacity) && !writePending()) return 0;
    return count;
  }

  int sync() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return error_ == 0 && !closed_ && writePending() ? 0 : -1;
  }

 private:
  static constexpr size_t kCapacity = 4096;

  // Writes what is pending; on an error keeps it, drops the rest, and every
  // later write fails at once.
  bool writePending() {
    size_t done = 0;
    while (done < pending_.size()) {
      const ssize_t wrote = ::write(fd_, pending_.data() + done, pending_.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        error_ = wrote < 0 ? errno : EIO;
        pending_.clear();
        return false;
      }
      done += static_cast<size_t>(wrote);
    }
    pending_.clear();
    return true;
  }

  const int fd_;
  std::mutex mutex_;
  std::string pending_;  // guarded by mutex_
  int error_ = 0;        // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
};

// Made once and never destroyed: std::cout may be written until the process ends.
CheckedOutputBuffer& outputBuffer() {
  static auto* buffer = new CheckedOutputBuffer(STDOUT_FILENO);
  return *buffer;
}

}  // namespace

void prepareStandardOutput() {
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) {
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0 && null != STDOUT_FILENO) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  std::cout.rdbuf(&outputBuffer());
}

std::string closeStandardOutput() {
  // Whatever a library wrote through stdio goes out first; its failure has no
  // error number of its own.
  const bool stdioFailed = std::fflush(stdout) != 0 || std::ferror(stdout);
  int error = outputBuffer().close();
  if (error == 0 && stdioFailed) error = EIO;
  return error == 0 ? std::string() : std::string(std::strerror(error));
}

}  // namespace Quarn
