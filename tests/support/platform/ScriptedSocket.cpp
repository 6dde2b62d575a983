#include "support/platform/ScriptedSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace Quarn::Testing {
namespace {

const char* const kClosedMessage = "Socket not open";

}  // namespace

std::string printableBytes(const std::string& bytes) {
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, so 0xFF prints as \xFF. Backslashes are
  // doubled so that a real one cannot be mistaken for an escape: a line feed gives \n, a backslash
  // followed by n gives \\n.
  for (unsigned char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

ScriptedSocket::~ScriptedSocket() {
  // Steps that were never reached mean that the code under test stopped early, which would
  // otherwise pass unnoticed.
  if (allowUnused_ || steps_.empty()) return;
  ADD_FAILURE() << "ScriptedSocket destroyed with " << steps_.size()
                << " unused step(s); the first unused is step " << stepNumber_ + 1 << ": "
                << describe(steps_.front());
}

ScriptedSocket& ScriptedSocket::add(Step step) {
  std::lock_guard<std::mutex> guard(mutex_);
  steps_.push_back(std::move(step));
  return *this;
}

ScriptedSocket& ScriptedSocket::expectWrite(const std::string& bytes) {
  // An accepted count of -1 means the whole write is taken.
  return add({Kind::Write, bytes, "", -1, nullptr, nullptr, Error()});
}

// The caller must still offer all of `bytes`. With "hello" and 3, write returns 3, written() gains
// "hel" and the step is done; the retry with "lo" needs a step of its own.
ScriptedSocket& ScriptedSocket::expectPartialWrite(const std::string& bytes, int64_t accepted) {
  return add({Kind::Write, bytes, "", accepted, nullptr, nullptr, Error()});
}

ScriptedSocket& ScriptedSocket::expectWriteMatching(const std::string& description,
                                                    WriteMatcher matcher) {
  return add({Kind::WriteMatching, "", description, -1, std::move(matcher), nullptr, Error()});
}

ScriptedSocket& ScriptedSocket::failWrite(const Error& error) {
  return add({Kind::WriteError, "", "", -1, nullptr, nullptr, error});
}

ScriptedSocket& ScriptedSocket::reply(const std::string& bytes) {
  return add({Kind::Read, bytes, "", -1, nullptr, nullptr, Error()});
}

// The maker runs when the read comes, so the reply can depend on what was written before it.
ScriptedSocket& ScriptedSocket::replyWith(const std::string& description, ReplyMaker maker) {
  return add({Kind::ReadLater, "", description, -1, nullptr, std::move(maker), Error()});
}

// Answers one read with 0 bytes; a further read needs another step.
ScriptedSocket& ScriptedSocket::peerClose() {
  return add({Kind::PeerClose, "", "", -1, nullptr, nullptr, Error()});
}

ScriptedSocket& ScriptedSocket::failRead(const Error& error) {
  return add({Kind::ReadError, "", "", -1, nullptr, nullptr, error});
}

ScriptedSocket& ScriptedSocket::blockUntilClosed() {
  return add({Kind::Block, "", "", -1, nullptr, nullptr, Error()});
}

void ScriptedSocket::allowUnusedSteps() {
  std::lock_guard<std::mutex> guard(mutex_);
  allowUnused_ = true;
}

void ScriptedSocket::setOpenResult(const StatusResult& result) {
  std::lock_guard<std::mutex> guard(mutex_);
  openResult_ = result;
}

void ScriptedSocket::setDestination(const std::string& address, uint16_t port) {
  std::lock_guard<std::mutex> guard(mutex_);
  destination_ = address;
  port_ = port;
}

int ScriptedSocket::openCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return openCount_;
}

int ScriptedSocket::closeCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return closeCount_;
}

std::string ScriptedSocket::written() {
  std::lock_guard<std::mutex> guard(mutex_);
  return written_;
}

size_t ScriptedSocket::remainingSteps() {
  std::lock_guard<std::mutex> guard(mutex_);
  return steps_.size();
}

uint8_t ScriptedSocket::transferFlags() {
  std::lock_guard<std::mutex> guard(mutex_);
  return transferFlags_;
}

SourceBinding ScriptedSocket::sourceBinding() {
  std::lock_guard<std::mutex> guard(mutex_);
  return binding_;
}

bool ScriptedSocket::waitUntilBlocked() {
  std::unique_lock<std::mutex> guard(mutex_);
  // The predicate makes this return at once if a call is already blocked. False means that none
  // blocked within 10 seconds.
  return changed_.wait_for(guard, std::chrono::seconds(10), [this] { return blocked_ > 0; });
}

std::string ScriptedSocket::destinationAddress() {
  std::lock_guard<std::mutex> guard(mutex_);
  return destination_;
}

uint16_t ScriptedSocket::port() {
  std::lock_guard<std::mutex> guard(mutex_);
  return port_;
}

bool ScriptedSocket::isOpen() {
  std::lock_guard<std::mutex> guard(mutex_);
  // closed_ outranks open_, so a closed socket reports not open whatever open() stored.
  return open_ && !closed_;
}

bool ScriptedSocket::isConnected() { return isOpen(); }

StatusResult ScriptedSocket::open() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Counts attempts, including refused and failed ones.
  ++openCount_;
  if (open_ && !closed_) return StatusResult::failure(Error(kErrorSocket, "Socket already open"));
  open_ = openResult_.ok;
  return openResult_;
}

void ScriptedSocket::setSourceBinding(const SourceBinding& binding) {
  std::lock_guard<std::mutex> guard(mutex_);
  binding_ = binding;
}

void ScriptedSocket::setTransferFlags(uint8_t flags) {
  std::lock_guard<std::mutex> guard(mutex_);
  transferFlags_ = flags;
}

void ScriptedSocket::close() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++closeCount_;
  // Set under the mutex before the notification, so a caller about to block either sees it or is
  // woken.
  closed_ = true;
  changed_.notify_all();
}

void ScriptedSocket::setUnacknowledgedBytes(std::function<int64_t()> source) {
  std::lock_guard<std::mutex> guard(mutex_);
  unacknowledged_ = std::move(source);
}

int64_t ScriptedSocket::unacknowledgedBytes() {
  std::function<int64_t()> source;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    source = unacknowledged_;
  }
  // Outside the lock: the source may look at the script's progress.
  return source ? source() : -1;
}

void ScriptedSocket::setTcpCounters(std::function<TcpCounters()> source) {
  std::lock_guard<std::mutex> guard(mutex_);
  counters_ = std::move(source);
}

TcpCounters ScriptedSocket::tcpCounters() {
  std::function<TcpCounters()> source;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    source = counters_;
  }
  return source ? source() : TcpCounters();
}

void ScriptedSocket::setUnreadBytes(std::function<int64_t()> source) {
  std::lock_guard<std::mutex> guard(mutex_);
  unread_ = std::move(source);
}

int64_t ScriptedSocket::unreadBytes() {
  std::function<int64_t()> source;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    source = unread_;
  }
  return source ? source() : -1;
}

void ScriptedSocket::reportArrivedBytes() {
  setUnreadBytes([this] {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!open_ || closed_) return int64_t{-1};
    }
    return arrivedBytes();
  });
}

int64_t ScriptedSocket::arrivedBytes() {
  std::lock_guard<std::mutex> guard(mutex_);
  int64_t bytes = 0;
  for (const Step& step : steps_) {
    if (step.kind != Kind::Read) break;
    bytes += static_cast<int64_t>(step.bytes.size());
  }
  return bytes;
}

int ScriptedSocket::fd() {
  std::lock_guard<std::mutex> guard(mutex_);
  // A fixed number that belongs to no descriptor opened here; callers can only test it for being
  // non-negative.
  return open_ && !closed_ ? 1000 : -1;
}

void ScriptedSocket::setUnacknowledged(int64_t bytes) {
  setUnacknowledgedBytes([this, bytes] {
    std::lock_guard<std::mutex> guard(mutex_);
    return open_ && !closed_ ? bytes : int64_t{-1};
  });
}

// Each phrase starts with a noun so that it reads on after "the script expects a". Takes no lock
// itself, because unexpected() calls it with mutex_ held.
std::string ScriptedSocket::describe(const Step& step) {
  switch (step.kind) {
    case Kind::Write:
      return "write '" + printableBytes(step.bytes) + "'";
    case Kind::WriteMatching:
      return "write matching " + step.description;
    case Kind::WriteError:
      return "write failing with '" + step.error.message() + "'";
    case Kind::Read:
      return "read '" + printableBytes(step.bytes) + "'";
    case Kind::ReadLater:
      return "read of " + step.description;
    case Kind::PeerClose:
      return "read of the peer's close";
    case Kind::ReadError:
      return "read failing with '" + step.error.message() + "'";
    case Kind::Block:
      return "call blocked until close";
  }
  return "?";
}

// Needs `guard` locked, since it reads the script, and returns with it unlocked, so that the
// failure is reported outside the lock. The step stays in the script. After two finished steps a
// message reads "step 3: read, but the script expects a write 'x'".
IoResult ScriptedSocket::unexpected(const std::string& what, std::unique_lock<std::mutex>& guard) {
  std::string message = "ScriptedSocket step " + std::to_string(stepNumber_ + 1) + ": " + what;
  message += steps_.empty() ? ", after the end of the script"
                            : ", but the script expects a " + describe(steps_.front());
  guard.unlock();
  ADD_FAILURE() << message;
  return IoResult::failure(Error(kErrorUnknown, "Unexpected call on the scripted socket"));
}

IoResult ScriptedSocket::blockUntilClose(std::unique_lock<std::mutex>& guard) {
  ++blocked_;
  // Wakes waitUntilBlocked, which watches the count raised just above. The wait that follows
  // releases the mutex, so close() can get in.
  changed_.notify_all();
  changed_.wait(guard, [this] { return closed_; });
  --blocked_;
  steps_.pop_front();
  ++stepNumber_;
  return IoResult::failure(Error(kErrorNotOpen, kClosedMessage));
}

IoResult ScriptedSocket::read(void* buffer, size_t length, OnEagain, TransferFlagsUse) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (closed_) return IoResult::failure(Error(kErrorNotOpen, kClosedMessage));
  if (steps_.empty()) return unexpected("read", guard);
  Step& step = steps_.front();
  switch (step.kind) {
    case Kind::Block:
      return blockUntilClose(guard);
    case Kind::PeerClose:
      steps_.pop_front();
      ++stepNumber_;
      return IoResult::success(0);
    case Kind::ReadError: {
      Error error = step.error;
      steps_.pop_front();
      ++stepNumber_;
      return IoResult::failure(error);
    }
    case Kind::ReadLater: {
      ReplyMaker maker = step.maker;
      guard.unlock();  // the maker may use other objects under their own locks
      std::string bytes = maker();
      guard.lock();
      if (steps_.empty() || steps_.front().kind != Kind::ReadLater) {
        return unexpected("read racing another call", guard);
      }
      steps_.front().kind = Kind::Read;
      steps_.front().bytes = bytes;
      break;
    }
    case Kind::Read:
      break;
    default:
      return unexpected("read", guard);
  }
  Step& read = steps_.front();
  const size_t count = std::min(length, read.bytes.size());
  std::memcpy(buffer, read.bytes.data(), count);
  read.bytes.erase(0, count);
  if (read.bytes.empty()) {
    steps_.pop_front();
    ++stepNumber_;
  }
  return IoResult::success(static_cast<int64_t>(count));
}

IoResult ScriptedSocket::write(const void* data, size_t length, OnEagain, TransferFlagsUse) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (closed_) return IoResult::failure(Error(kErrorNotOpen, kClosedMessage));
  const std::string bytes(static_cast<const char*>(data), length);
  if (steps_.empty()) return unexpected("write '" + printableBytes(bytes) + "'", guard);
  Step step = steps_.front();
  switch (step.kind) {
    case Kind::Block:
      return blockUntilClose(guard);
    case Kind::WriteError:
      steps_.pop_front();
      ++stepNumber_;
      return IoResult::failure(step.error);
    case Kind::Write:
      if (bytes != step.bytes) return unexpected("write '" + printableBytes(bytes) + "'", guard);
      break;
    case Kind::WriteMatching: {
      guard.unlock();  // the matcher may decode with a codec under its own lock
      const bool matches = step.matcher(bytes);
      guard.lock();
      if (!matches) return unexpected("write '" + printableBytes(bytes) + "'", guard);
      break;
    }
    default:
      return unexpected("write '" + printableBytes(bytes) + "'", guard);
  }
  const size_t taken =
      step.accepted >= 0 ? std::min(length, static_cast<size_t>(step.accepted)) : length;
  written_.append(bytes, 0, taken);
  steps_.pop_front();
  ++stepNumber_;
  return IoResult::success(static_cast<int64_t>(taken));
}

}  // namespace Quarn::Testing
