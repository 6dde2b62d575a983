#include "engine/stages/StageLoadedLatency.h"

#include <vector>

#include "platform/Logger.h"

namespace Quarn {
namespace {

std::shared_ptr<ILock> makeLock(const std::shared_ptr<IMeasurementHost>& suite) {
  std::shared_ptr<IThreadFactory> threads = suite ? suite->getThreadFactory() : nullptr;
  return threads ? threads->createLock() : nullptr;
}

}  // namespace

StageLoadedLatency::StageLoadedLatency(const std::shared_ptr<IMeasurementHost>& suite,
                                       const Config::Stage& config, StageType mainStageType,
                                       std::shared_ptr<ConnectionResolver> resolver,
                                       std::shared_ptr<ThroughputCalculator> calculator,
                                       PauseFunction pause)
    : Stage(suite, config, std::move(resolver), std::move(calculator), 0, 0, false),
      host_(suite),
      lock_(makeLock(suite)),
      start_(getClockPair()),
      mainStageType_(mainStageType),
      pause_(pause ? std::move(pause) : systemPause(suite ? suite->getSuiteClock() : nullptr)) {}

uint32_t StageLoadedLatency::measurementType() const {
  return mainStageType_ == StageType::Download ? EngineStats::LoadedLatency::kTcpDownload
                                               : EngineStats::LoadedLatency::kTcpUpload;
}

std::deque<EngineStats::LoadedLatency::Measurement> StageLoadedLatency::getMeasurements() {
  ScopedLock guard(lock_);
  return measurements_;
}

// With no receiver, run returned before creating one, because connecting or greeting failed; that
// counts as ended.
bool StageLoadedLatency::hasReceiverEnded() const { return !receiver_ || receiver_->hasEnded(); }

// The caller holds lock_. Each call passes the whole list so far, not just what is new since the
// last one.
void StageLoadedLatency::handOverLocked() {
  if (host_)
    host_->setLoadedLatencyMeasurements(static_cast<int32_t>(measurementType()), measurements_);
}

void StageLoadedLatency::cancel() {
  {
    // The inner scope releases lock_ before the base class ends the stage, so the base code does
    // not run under it.
    ScopedLock guard(lock_);
    handOverLocked();
  }
  Stage::cancel();
}

void StageLoadedLatency::teardown() {
  {
    ScopedLock guard(lock_);
    handOverLocked();
  }
  Stage::teardown();
}

void StageLoadedLatency::onError(const Error&) {}

void StageLoadedLatency::run() {
  Error error = connect();
  if (error.isError()) {
    error.logWarning("Loaded latency: TCP socket could not be initialized");
    return;
  }
  error = hello();
  if (error.isError()) {
    error.logWarning("Loaded latency: Hello handshake failed with the server");
    return;
  }

  const Config::LoadedLatency settings =
      host_ ? host_->getSuiteConfig().getLoadedLatency() : Config::LoadedLatency();
  std::shared_ptr<IThreadFactory> threads = host_ ? host_->getThreadFactory() : nullptr;
  // The receiver keeps only weak references to the socket and the stage. The stage owns the
  // receiver, so a strong one back would form a cycle. shared_from_this needs a stage already held
  // by a shared_ptr.
  receiver_ = std::make_shared<TCPLatencyReceiver>(getSocket(), shared_from_this());
  std::shared_ptr<IThread> thread = threads ? startThread(*threads, receiver_) : nullptr;
  if (!thread || !thread->started()) {
    writeLog(LogWarning, __LINE__, "Loaded latency: cannot start the reply reader");
    // The receiver's own run would set this, but it will never execute; marking it here skips the
    // loop below.
    receiver_->markEnded();
  }

  while (isRunning() && !receiver_->hasEnded()) {
    const uint64_t burst =
        host_ ? host_->randomBetween(settings.minBurstCount, settings.maxBurstCount)
              : settings.minBurstCount;
    sendBurst(burst);
    const uint64_t pause =
        host_ ? host_->randomBetween(settings.minDelayMicros, settings.maxDelayMicros)
              : settings.minDelayMicros;
    pause_(pause);
  }

  ScopedLock guard(lock_);
  // A cancel or teardown hands the list over itself, so this covers only a run that ends while the
  // stage is still active.
  if (isActive()) handOverLocked();
}

// Stops early, still returning true, when the stage stops running in mid-burst.
bool StageLoadedLatency::sendBurst(uint64_t count) {
  for (; count > 0 && isRunning(); --count) {
    const int64_t before = now();
    int32_t probe;
    {
      // The entry must exist before the command goes out: a reply can arrive before sendCommand
      // returns, and onReply would drop it if it found no entry.
      ScopedLock guard(lock_);
      probe = probeCount_++;
      sendTimes_[probe] = SendTime{before, 0};
    }
    IoResult sent = sendCommand("PING " + std::to_string(before) + "\n");
    const int64_t after = now();
    {
      ScopedLock guard(lock_);
      auto entry = sendTimes_.find(probe);
      // A reply that came before the send returned has taken the entry already.
      if (entry != sendTimes_.end()) entry->second.after = after;
    }
    if (!sent.ok) {
      sent.error.logWarning("Loaded latency: failed to send command");
      return false;
    }
  }
  return true;
}

void StageLoadedLatency::onReply(const std::string&) {
  std::shared_ptr<IProgressListener> listener;
  EngineStats::LoadedLatency::Measurement measurement;
  {
    ScopedLock guard(lock_);
    // Replies are matched to probes by order alone. One with no probe waiting
    // (the server answered something it was not asked) has no send time to
    // measure from.
    auto entry = sendTimes_.find(replyCount_);
    // replyCount_ stays as it is here, so a stray line does not shift the pairing of later
    // replies.
    if (entry == sendTimes_.end()) return;
    const int64_t at = now();
    const SendTime times = entry->second;
    // The reply may overtake the return of its own send: the send took at most until now.
    const int64_t after = times.after != 0 ? times.after : at;
    sendTimes_.erase(entry);
    // Moves the send time from the suite clock to the wall clock by the pair taken at
    // construction. With start_ at (1000000, 50000000) and a send at 1250000, this gives 50250000
    // µs, stored as 50250 ms.
    const int64_t wallMicros = times.before - start_.first + start_.second;
    // The last two values are the round trip and the duration of the send, in ms: before 1250000,
    // after 1250300 and at 1274500 give 24.5 and 0.3. A wall time that is not positive becomes 0,
    // as a negative one would wrap to a huge unsigned value.
    measurement = EngineStats::LoadedLatency::Measurement(
        static_cast<uint32_t>(replyCount_),
        wallMicros > 0 ? static_cast<uint64_t>(wallMicros / 1000) : 0,
        static_cast<double>(at - times.before) / 1000.0,
        static_cast<double>(after - times.before) / 1000.0);
    measurements_.push_back(measurement);
    ++replyCount_;
    listener = getProgressListener();
  }
  // Called with lock_ released, on a copy of the measurement, so the listener may call
  // getMeasurements without waiting on this thread.
  if (listener) listener->onLoadedLatency(measurementType(), measurement);
}

StageLoadedLatency::TCPLatencyReceiver::TCPLatencyReceiver(
    const std::shared_ptr<ISocket>& socket, const std::shared_ptr<StageLoadedLatency>& stage)
    : socket_(socket), stage_(stage) {}

void StageLoadedLatency::TCPLatencyReceiver::run() {
  readReplies();
  // Reached however reading ended; run's loop checks this flag and sends no further bursts.
  markEnded();
}

void StageLoadedLatency::TCPLatencyReceiver::readReplies() {
  std::vector<uint8_t> buffer(kBufferSize, 0);
  LineBuffer lines('\n');
  for (;;) {
    IoResult read;
    {
      std::shared_ptr<ISocket> socket = socket_.lock();
      if (!socket) return;
      read = socket->read(buffer.data(), buffer.size(), OnEagain::Fail, TransferFlagsUse::Off);
    }
    std::shared_ptr<StageLoadedLatency> stage = stage_.lock();
    if (!stage) return;
    if (!read.ok) {
      // A teardown closes the connection: that is how the measurement normally ends.
      if (stage->isActive()) read.error.logWarning("Loaded latency: cannot read response.");
      return;
    }
    if (read.bytes == 0) {
      writeLog(LogWarning, __LINE__, "Loaded latency: Could not read bytes from result");
      return;
    }
    if (!lines.append(buffer.data(), static_cast<size_t>(read.bytes))) {
      writeLog(LogWarning, __LINE__, "Loaded latency: reply line longer than %zu bytes.",
               LineBuffer::kMaxLineBytes);
      return;
    }
    while (!lines.isEmpty()) {
      const std::string line = lines.popFront();
      if (stage->isErrorReply(reinterpret_cast<const uint8_t*>(line.data()),
                              static_cast<int64_t>(line.size()), false)) {
        writeLog(LogWarning, __LINE__, "Loaded latency: Protocol error when reading response.");
        // The lines behind it wait for the next read.
        break;
      }
      stage->onReply(line);
    }
  }
}

}  // namespace Quarn
