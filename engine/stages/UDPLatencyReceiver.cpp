#include "engine/stages/UDPLatencyReceiver.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace Quarn {
namespace {

std::pair<int64_t, int64_t> clockPair(const std::shared_ptr<IMeasurementHost>& suite) {
  std::shared_ptr<SuiteClock> clock = suite ? suite->getSuiteClock() : nullptr;
  if (!clock) return {0, 0};
  auto pair = clock->getClockPair();
  return {static_cast<int64_t>(pair.first), static_cast<int64_t>(pair.second)};
}

std::shared_ptr<ILock> makeLock(const std::shared_ptr<IMeasurementHost>& suite) {
  std::shared_ptr<IThreadFactory> threads = suite ? suite->getThreadFactory() : nullptr;
  return threads ? threads->createLock() : nullptr;
}

void skipSpaces(const char*& p) {
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
}

// A decimal number with an optional sign, after optional white space, as scanf's
// %d and %lld read it, but refused when it does not fit [min, max].
bool readNumber(const char*& p, int64_t min, int64_t max, int64_t& value) {
  skipSpaces(p);
  const char* digits = p;
  if (*digits == '+' || *digits == '-') ++digits;
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
  // strtoll leaves errno alone on success, so an old ERANGE would refuse a good number. For the
  // 64-bit send time, ERANGE is the only sign of overflow, as the clipped result still lies within
  // min and max.
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(p, &end, 10);
  if (errno == ERANGE || parsed < min || parsed > max) return false;
  value = parsed;
  p = end;
  return true;
}

bool readLiteral(const char*& p, char c) {
  skipSpaces(p);
  if (*p != c) return false;
  ++p;
  return true;
}

}  // namespace

bool parseUdpEcho(const char* text, UdpEcho& echo) {
  if (!text || std::strncmp(text, "RECV", 4) != 0) return false;
  // Safe to step over four characters: strncmp has matched them all, so a shorter text was already
  // refused.
  const char* p = text + 4;
  constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
  int64_t id = 0, sendTime = 0, received = 0, maxId = 0, dupes = 0;
  if (!readNumber(p, kMin32, kMax32, id)) return false;
  if (!readNumber(p, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                  sendTime)) {
    return false;
  }
  if (!readLiteral(p, '[')) return false;
  if (!readNumber(p, kMin32, kMax32, received) || !readNumber(p, kMin32, kMax32, maxId) ||
      !readNumber(p, kMin32, kMax32, dupes)) {
    return false;
  }
  // Written only once all five numbers are read, so a failed parse leaves the caller's echo as it
  // was.
  echo = UdpEcho{static_cast<int32_t>(id), sendTime, static_cast<int32_t>(received),
                 static_cast<int32_t>(maxId), static_cast<int32_t>(dupes)};
  return true;
}

UDPLatencyReceiver::UDPLatencyReceiver(const std::shared_ptr<IMeasurementHost>& suite,
                                       std::shared_ptr<ISocket> socket,
                                       const std::shared_ptr<ThroughputCalculator>& calculator,
                                       std::shared_ptr<IProgressListener> listener)
    : lock_(makeLock(suite)),
      suite_(suite),
      socket_(std::move(socket)),
      calculator_(calculator),
      start_(clockPair(suite)),
      listener_(std::move(listener)) {}

bool UDPLatencyReceiver::shouldStop() {
  if (stopped_.load(std::memory_order_acquire)) return true;
  std::shared_ptr<ThroughputCalculator> calculator = calculator_.lock();
  return !calculator || calculator->isComplete();
}

void UDPLatencyReceiver::stop() {
  stopped_.store(true, std::memory_order_release);
  if (socket_) socket_->close();
}

bool UDPLatencyReceiver::hasMeasurements() {
  ScopedLock guard(lock_);
  return !measurements_.empty();
}

std::deque<EngineStats::LoadedLatency::Measurement> UDPLatencyReceiver::getMeasurements() {
  ScopedLock guard(lock_);
  // The copy is made under the lock, so the caller can walk it while the receiver thread goes on
  // adding.
  return measurements_;
}

void UDPLatencyReceiver::run() {
  if (!socket_) return;
  std::vector<char> buffer(kBufferSize, 0);
  while (!shouldStop()) {
    std::shared_ptr<SuiteClock> clock;
    {
      std::shared_ptr<IMeasurementHost> suite = suite_.lock();
      if (!suite) break;
      clock = suite->getSuiteClock();
    }
    // A quiet second (the socket's time-out) is no reason to give the socket up:
    // the send phase writes on it too, so closing it would end the measurement.
    IoResult read =
        socket_->read(buffer.data(), kBufferSize - 1, OnEagain::Succeed, TransferFlagsUse::Off);
    if (!read.ok) {
      stop();
      break;
    }
    if (read.bytes <= 0) continue;
    const int64_t now = clock ? static_cast<int64_t>(clock->now()) : 0;
    handleDatagram(buffer.data(), static_cast<size_t>(read.bytes), now);
  }
}

void UDPLatencyReceiver::handleDatagram(const char* bytes, size_t length, int64_t now) {
  if (length >= kBufferSize) length = kBufferSize - 1;
  char text[kBufferSize];
  std::memcpy(text, bytes, length);
  text[length] = '\0';
  UdpEcho echo;
  if (!parseUdpEcho(text, echo)) return;
  // The send time is ours, echoed: one before the clock's start or after now was
  // never sent, and would overflow the arithmetic below.
  if (echo.sendTime < 0 || echo.sendTime > now) return;

  // The start pair holds both clocks at one moment, which turns suite time into wall time. With a
  // pair of 2000 and 9002000, a send time of 5000 gives 9005000 µs, stored as 9005 ms; arrival at
  // 17500 gives a latency of 12.5 ms.
  const int64_t wallMicros = echo.sendTime - start_.first + start_.second;
  EngineStats::LoadedLatency::Measurement measurement(
      static_cast<uint32_t>(echo.id), wallMicros > 0 ? static_cast<uint64_t>(wallMicros / 1000) : 0,
      static_cast<double>(now - echo.sendTime) / 1000.0, 0.0);
  {
    // The lock is released before the listener is called, so a listener that asks for the
    // measurements does not wait on it.
    ScopedLock guard(lock_);
    measurements_.push_back(measurement);
  }
  if (listener_)
    listener_->onLoadedLatency(EngineStats::LoadedLatency::kUdpStandalone, measurement);
  if (std::shared_ptr<ThroughputCalculator> calculator = calculator_.lock()) {
    // The echo carries no sent count, hence -1. It names the highest id before the duplicates,
    // whereas this call takes the duplicates first.
    calculator->updatePacketCounts(-1, echo.received, echo.dupes, echo.maxId);
  }
}

}  // namespace Quarn
