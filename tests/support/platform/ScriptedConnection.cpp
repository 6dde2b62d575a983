/*
 * Stands in for a network connection by answering receives from a queue of steps and collecting
 * what is sent. Each receive works on the front step: it spends the step's delay on the fake
 * clock, then yields its error or data, and an empty queue reads as the peer's close. One mutex
 * guards the queue and the records, so a test can add steps or inspect results while another
 * thread uses the connection.
 */
#include "support/platform/ScriptedConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Quarn::Testing {

ScriptedConnection::ScriptedConnection(std::vector<Step> steps, std::shared_ptr<FakeClock> clock,
                                       uint32_t receiveTimeoutMillis)
    : steps_(steps.begin(), steps.end()),
      clock_(std::move(clock)),
      receiveTimeoutMillis_(receiveTimeoutMillis) {}

std::vector<ScriptedConnection::Step> ScriptedConnection::pieces(
    const std::vector<std::string>& data) {
  std::vector<Step> steps;
  for (const std::string& piece : data) steps.push_back(Step{piece, 0, 0});
  return steps;
}

// Delays count from the receive that waits, not from the start, so every byte has the same one:
// "ab" at 1000 gives two steps of 1000 microseconds, 2000 in total.
std::vector<ScriptedConnection::Step> ScriptedConnection::trickle(const std::string& text,
                                                                  uint64_t microsPerByte) {
  std::vector<Step> steps;
  for (char byte : text) steps.push_back(Step{std::string(1, byte), microsPerByte, 0});
  return steps;
}

void ScriptedConnection::append(const std::vector<Step>& steps) {
  std::lock_guard<std::mutex> guard(mutex_);
  steps_.insert(steps_.end(), steps.begin(), steps.end());
}

void ScriptedConnection::onReceive(std::function<void(size_t)> hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  receiveHook_ = std::move(hook);
}

std::string ScriptedConnection::sent() {
  std::lock_guard<std::mutex> guard(mutex_);
  return sent_;
}

bool ScriptedConnection::closed() {
  std::lock_guard<std::mutex> guard(mutex_);
  return closed_;
}

std::vector<uint64_t> ScriptedConnection::waits() {
  std::lock_guard<std::mutex> guard(mutex_);
  return waits_;
}

size_t ScriptedConnection::unusedSteps() {
  std::lock_guard<std::mutex> guard(mutex_);
  return steps_.size();
}

IoResult ScriptedConnection::send(const void* data, size_t length) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (closed_) return IoResult::failure(Error::fromErrno(EBADF));
  sent_.append(static_cast<const char*>(data), length);
  return IoResult::success(static_cast<int64_t>(length));
}

IoResult ScriptedConnection::receive(void* buffer, size_t length, uint64_t waitMillis) {
  // The hook is copied under the lock but called without it. It may then call append, sent or
  // close on this object, which would deadlock on the non-recursive mutex otherwise.
  std::function<void(size_t)> hook;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    hook = receiveHook_;
  }
  if (hook) hook(length);

  std::lock_guard<std::mutex> guard(mutex_);
  // Checked after the hook, so a hook that closes the connection makes this same receive fail.
  if (closed_) return IoResult::failure(Error::fromErrno(EBADF));
  // Records the wait the caller asked for, before the limit of receiveTimeoutMillis_ is applied.
  waits_.push_back(waitMillis);
  // A step without data, delay or error would return 0 bytes, which the caller would take for the
  // peer's close, so such steps are dropped.
  while (!steps_.empty() && steps_.front().data.empty() && steps_.front().error == 0 &&
         steps_.front().delayMicros == 0) {
    steps_.pop_front();
  }
  if (steps_.empty()) return IoResult::success(0);  // the peer has closed
  Step& step = steps_.front();
  const uint64_t allowed = std::min<uint64_t>(waitMillis, receiveTimeoutMillis_) * 1000;
  // The step keeps the rest of its delay for the next receive. With 50 ms allowed, a delay of
  // 120000 microseconds times out twice (70000, then 20000 left) and the third receive gets the
  // data. A delay equal to the allowance still succeeds.
  if (step.delayMicros > allowed) {
    if (clock_) clock_->advance(allowed);
    step.delayMicros -= allowed;
    return IoResult::failure(Error::fromErrno(ETIMEDOUT));
  }
  if (clock_) clock_->advance(step.delayMicros);
  // Once waited for, the rest of a partly read piece comes without further delay.
  step.delayMicros = 0;
  if (step.error != 0) {
    // Copied first, because `step` refers into the queue and dangles after pop_front.
    const int error = step.error;
    steps_.pop_front();
    return IoResult::failure(Error::fromErrno(error));
  }
  // A 5-byte piece read with length 2 comes as 2, 2 and 1 bytes. One receive never joins two
  // steps.
  const size_t taken = std::min(length, step.data.size());
  std::memcpy(buffer, step.data.data(), taken);
  step.data.erase(0, taken);
  if (step.data.empty()) steps_.pop_front();
  return IoResult::success(static_cast<int64_t>(taken));
}

void ScriptedConnection::close() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Steps and records stay readable after the close; only send and receive start to fail.
  closed_ = true;
}

}  // namespace Quarn::Testing
