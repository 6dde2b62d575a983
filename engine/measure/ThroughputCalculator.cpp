/*
 * Turns the byte counts of a stage's connections into a progress share and a speed estimate, both
 * kept in one reading that callers get as a copy. A count from addBytes, replaced totals from
 * setTotals and the monitor's polls end in updateLocked, which derives the elapsed time, then the
 * progress, then the speed. On its way the speed step adds points to two series: samples spaced by
 * progress, which feed the estimates, and a trace spaced by time, which is only handed out. One
 * recursive lock guards this state, and only the completion answer is also published through an
 * atomic.
 */
#include "engine/measure/ThroughputCalculator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace Quarn {
namespace {

constexpr double kMicrosPerSecond = 1000000.0;
// The trace takes a point about every tenth of a second, and at most about
// this many in a stage.
constexpr int64_t kTraceSpacingMicros = 100000;
constexpr int64_t kTracePoints = 200;

// Toward zero, as the estimates are defined; a value that is not finite (or does
// not fit) never reaches the integer conversion.
int64_t truncate(double value) {
  if (!std::isfinite(value)) return 0;
  // Just under the largest int64_t (about 9.22e18), so a double that passes both checks below
  // converts without overflow, which would be undefined behaviour.
  constexpr double kLimit = 9.2e18;
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// Bytes per second; 0 when no time (or negative time) has passed.
int64_t rateOf(int64_t bytes, int64_t micros) {
  if (micros <= 0) return 0;
  return truncate(static_cast<double>(bytes) / (static_cast<double>(micros) / kMicrosPerSecond));
}

// Totals can go down, since setTotals may replace them with a smaller count. An unsigned 900 -
// 1000 would wrap to a huge number and give an absurd rate; here it is -100 and the rate comes out
// negative.
int64_t signedDifference(uint64_t a, uint64_t b) {
  return static_cast<int64_t>(a) - static_cast<int64_t>(b);
}

}  // namespace

// The trace spacing is fixed here from the planned duration: a stage of 10 s gets the minimum of
// 100000 µs, while one of 60 s gets 60000000 / 200 = 300000 µs.
ThroughputCalculator::ThroughputCalculator(const std::shared_ptr<IThreadFactory>& threads,
                                           std::shared_ptr<SuiteClock> suiteClock,
                                           std::shared_ptr<StableStop> stableStop,
                                           uint64_t maxBytesPerConnection,
                                           uint64_t testDurationSeconds,
                                           uint64_t minTestDurationSeconds, uint8_t connectionCount,
                                           StageType stageType, uint32_t measureMethod)
    : lock_(threads ? threads->createLock() : nullptr),
      suiteClock_(std::move(suiteClock)),
      stableStop_(std::move(stableStop)),
      maxBytesPerConnection_(maxBytesPerConnection),
      testDurationMicros_(testDurationSeconds * 1000000u),
      minTestDurationMicros_(minTestDurationSeconds * 1000000u),
      traceSpacing_(
          std::max<int64_t>(kTraceSpacingMicros,
                            static_cast<int64_t>(testDurationSeconds * 1000000u) / kTracePoints)),
      connectionCount_(connectionCount) {
  reading_.stageType = stageType;
  reading_.measureMethod = measureMethod;
}

int64_t ThroughputCalculator::nowMicros() const {
  return suiteClock_ ? static_cast<int64_t>(suiteClock_->now()) : 0;
}

ThroughputUpdate ThroughputCalculator::addBytes(uint64_t bytes) {
  ScopedLock guard(lock_);
  ThroughputUpdate result;
  const int64_t now = nowMicros();
  // A start time of 0 stands for "not started". The call that starts the clock makes no update, so
  // the reading it returns is the one from before.
  if (startTime_ == 0) {
    startTime_ = elapsedOrigin_ = lastTime_ = now;
    if (clockStarted_) clockStarted_();
  } else {
    totalBytes_ += bytes;
    result.notice = updateLocked(now, false);
    result.counted = true;
  }
  result.reading = reading_;
  return result;
}

ThroughputUpdate ThroughputCalculator::handOver(uint64_t bytes,
                                                const std::function<uint64_t(uint64_t)>& account) {
  // The lock is recursive: addBytes takes it again.
  ScopedLock guard(lock_);
  return addBytes(account ? account(bytes) : bytes);
}

void ThroughputCalculator::setTotals(uint64_t totalBytes, int64_t elapsedMicros) {
  ScopedLock guard(lock_);
  if (totalBytes == 0 && elapsedMicros == 0 && !samples_.empty()) {
    samples_.clear();
    trace_.clear();
    startTime_ = elapsedOrigin_ = 0;
    return;
  }
  const int64_t now = nowMicros();
  totalBytes_ = totalBytes;
  if (startTime_ == 0) startTime_ = now;
  // The origin is placed so that the update below, which takes now - elapsedOrigin_, gets exactly
  // the given time: at suite time 12 s with 3 s measured elsewhere, the origin becomes 9 s and the
  // elapsed time 3 s. Setting lastTime_ to the same now means this update raises no clock notice.
  elapsedOrigin_ = now - elapsedMicros;
  lastTime_ = now;
  // Progress is timed from startTime_, not from the origin, so the start moves back with the
  // origin; otherwise the progress would cover less time than the totals do.
  if (elapsedOrigin_ < startTime_) startTime_ = elapsedOrigin_;
  updateLocked(now, false);
}

double ThroughputCalculator::getProgress() {
  ScopedLock guard(lock_);
  return reading_.progress;
}

Reading ThroughputCalculator::getReading() {
  ScopedLock guard(lock_);
  return reading_;
}

bool ThroughputCalculator::isComplete() {
  // Asked before every read and write of every connection: no lock on that path.
  return complete_.load(std::memory_order_acquire);
}

// The release store pairs with the acquire load in isComplete. Of the three inputs only completed_
// stays set once it is true; the others are judged afresh, so raising the connection count can
// take back a completion that came from reconnects alone. With 4 connections, the fifth reconnect
// completes the stage.
void ThroughputCalculator::refreshCompletion() {
  complete_.store(reconnectCount_ > connectionCount_ || completed_ || reading_.progress >= 1.0,
                  std::memory_order_release);
}

void ThroughputCalculator::finish() {
  ScopedLock guard(lock_);
  updateLocked(nowMicros(), false);
}

void ThroughputCalculator::setTraceListener(std::function<void()> listener) {
  ScopedLock guard(lock_);
  traced_ = std::move(listener);
}

std::vector<ThroughputSample> ThroughputCalculator::getTrace() {
  ScopedLock guard(lock_);
  return trace_;
}

std::deque<ThroughputSample> ThroughputCalculator::getSamples() {
  ScopedLock guard(lock_);
  return samples_;
}

void ThroughputCalculator::setAuxFlag(bool useWindowEstimate) {
  ScopedLock guard(lock_);
  useWindowEstimate_ = useWindowEstimate;
}

void ThroughputCalculator::setWindowCount(uint8_t n) {
  if (n == 0) return;
  ScopedLock guard(lock_);
  // The step is the share of progress for each sample, the threshold the least gap between two of
  // them, four fifths of a step. For n = 20 that gives 0.05 and 0.04, the values the fields start
  // with.
  windowStep_ = 1.0 / n;
  windowThreshold_ = 0.8 / n;
}

void ThroughputCalculator::setUncountedSource(std::function<uint64_t()> source,
                                              std::function<void()> clockStarted) {
  ScopedLock guard(lock_);
  uncounted_ = std::move(source);
  clockStarted_ = std::move(clockStarted);
}

uint64_t ThroughputCalculator::getByteLimit() {
  ScopedLock guard(lock_);
  // progressFraction calls this while the lock is already held, which works only because the lock
  // is recursive.
  return connectionCount_ * maxBytesPerConnection_;
}

uint64_t ThroughputCalculator::getTestDurationMicros() {
  ScopedLock guard(lock_);
  return testDurationMicros_;
}

void ThroughputCalculator::updatePacketCounts(int32_t sent, int32_t received, int32_t duplicated,
                                              int32_t maxId) {
  ScopedLock guard(lock_);
  // -1 is "no new value" for every argument, so maxId -1 does not make a sent count of 0.
  int32_t packetsSent = std::max(reading_.packetsSent, sent);
  // Ids count from 0, so a highest id of 99 means at least 100 packets were sent. The largest
  // int32_t is left out because adding 1 to it would overflow.
  if (maxId >= 0 && maxId < std::numeric_limits<int32_t>::max()) {
    packetsSent = std::max(packetsSent, maxId + 1);
  }
  reading_.packetsSent = packetsSent;
  rawReceived_ = std::max(rawReceived_, received);
  rawDuplicated_ = std::max(rawDuplicated_, duplicated);
  reading_.packetsDuplicated = rawDuplicated_;
  reading_.packetsMaxId = std::max(reading_.packetsMaxId, maxId);
  applyPacketCounts();
}

// The received count shown is the raw count less duplicates, never below 0 and
// never above the packets sent; it is recomputed from the raw counts each time so
// the order of updates does not matter.
void ThroughputCalculator::applyPacketCounts() {
  if (rawReceived_ < 0) {
    reading_.packetsReceived = -1;
    return;
  }
  int64_t net = rawReceived_;
  if (rawDuplicated_ > 0) net -= rawDuplicated_;
  if (net < 0) net = 0;
  // For example, 105 received with 3 duplicates and 100 sent gives 102, shown as 100. A sent count
  // of -1 is not known yet and sets no cap.
  if (reading_.packetsSent >= 0) net = std::min<int64_t>(net, reading_.packetsSent);
  reading_.packetsReceived = static_cast<int32_t>(net);
}

void ThroughputCalculator::setConnectionCount(uint8_t count) {
  ScopedLock guard(lock_);
  connectionCount_ = count;
  refreshCompletion();
}

int64_t ThroughputCalculator::getStartTime() {
  ScopedLock guard(lock_);
  return startTime_;
}

void ThroughputCalculator::setStartTime(int64_t micros) {
  ScopedLock guard(lock_);
  startTime_ = micros;
}

bool ThroughputCalculator::hasStarted() {
  ScopedLock guard(lock_);
  // setStartTime alone does not make this true, because it leaves elapsedOrigin_ as it was.
  return startTime_ != 0 && elapsedOrigin_ != 0;
}

void ThroughputCalculator::incrementReconnectCount() {
  ScopedLock guard(lock_);
  // Stops at the maximum, since wrapping round to 0 would make a stage with too many reconnects
  // look healthy again.
  if (reconnectCount_ < std::numeric_limits<uint16_t>::max()) ++reconnectCount_;
  refreshCompletion();
}

uint16_t ThroughputCalculator::getReconnectCount() {
  ScopedLock guard(lock_);
  return reconnectCount_;
}

bool ThroughputCalculator::hasTooManyReconnects() {
  ScopedLock guard(lock_);
  return reconnectCount_ > connectionCount_;
}

void ThroughputCalculator::markComplete() {
  ScopedLock guard(lock_);
  completed_ = true;
  refreshCompletion();
}

std::shared_ptr<InvalidTimestampNotice> ThroughputCalculator::update(int64_t now,
                                                                     bool packetsOnly) {
  ScopedLock guard(lock_);
  return updateLocked(now, packetsOnly);
}

// The caller holds the lock. The order matters: the progress must be stored before
// computeBandwidth, because blendedRate reads it from the reading, and the two high estimates are
// copied after it, because a sample taken there changes them. The stable-stop rule sees the new
// speed before it is asked whether the speed is stable, so a snapshot holds the values of this
// update.
std::shared_ptr<InvalidTimestampNotice> ThroughputCalculator::updateLocked(int64_t now,
                                                                           bool packetsOnly) {
  if (now <= 0) now = nowMicros();
  auto notice = checkTimestamp(now);
  if (!packetsOnly) elapsed_ = now - elapsedOrigin_;

  reading_.progress = progressFraction(totalBytes_, now - startTime_);
  refreshCompletion();
  reading_.elapsed = elapsed_;
  reading_.connectionCount = connectionCount_;

  if (!packetsOnly) {
    const int64_t bandwidth = computeBandwidth(now);
    reading_.trimmedBandwidth = trimmedBandwidth_;
    reading_.windowBandwidth = windowBandwidth_;
    reading_.bytes = totalBytes_;
    reading_.bandwidth = bandwidth;
    reading_.averageBandwidth = rateOf(static_cast<int64_t>(totalBytes_), elapsed_);
    if (stableStop_) stableStop_->update(bandwidth, elapsed_);
  }

  if (!reading_.snapshot.set && stableStop_ && stableStop_->isStable()) reading_.takeSnapshot();
  // The reading is copied out on every counted addBytes, so the samples are put into it only once
  // it is final; until then it carries just their number.
  if (reading_.isFinal()) reading_.samples = samples_;
  reading_.sampleCount = samples_.size();
  reading_.reconnectCount = reconnectCount_;
  return notice;
}

std::shared_ptr<InvalidTimestampNotice> ThroughputCalculator::checkTimestamp(int64_t now) {
  std::shared_ptr<InvalidTimestampNotice> notice;
  if (!timestampNoticeSent_ && lastTime_ > now) {
    notice = std::make_shared<InvalidTimestampNotice>();
    notice->previousTime = static_cast<uint64_t>(lastTime_);
    notice->newTime = static_cast<uint64_t>(now);
    notice->clockMode = suiteClock_ ? suiteClock_->getMode() : 0;
    // Without a suite clock the mode is 0, so the clock is not dereferenced here.
    if (notice->clockMode == SuiteClock::kMonotonic)
      notice->clockText = suiteClock_->getClockText();
    timestampNoticeSent_ = true;
  }
  // Taken over even when the clock stepped back, so later times are compared with the new time and
  // not with the old peak.
  lastTime_ = now;
  return notice;
}

double ThroughputCalculator::progressFraction(uint64_t bytes, int64_t micros) {
  if (micros == 0) micros = elapsed_;
  // A clock that stepped back gives a negative time; progress never goes below 0.
  const double t = static_cast<double>(std::max<int64_t>(micros, 0));
  const double timeShare =
      testDurationMicros_ == 0 ? 1.0 : t / static_cast<double>(testDurationMicros_);
  const uint64_t limit = getByteLimit();
  if (limit == 0) return std::min(timeShare, 1.0);
  const double byteShare = static_cast<double>(bytes) / static_cast<double>(limit);
  const double minShare =
      minTestDurationMicros_ == 0 ? 1.0 : t / static_cast<double>(minTestDurationMicros_);
  // Time or bytes, whichever is further on, drives the progress, but the minimum duration holds it
  // back. With a 10 s stage, a 5 s minimum and the byte limit reached after 4 s, the shares are
  // 0.4, 1.0 and 0.8, so the progress is 0.8 and reaches 1.0 at 5 s. A minimum of 0 holds nothing
  // back, and without a byte limit the minimum is not looked at.
  return std::min(1.0, std::min(std::max(timeShare, byteShare), minShare));
}

int64_t ThroughputCalculator::computeBandwidth(int64_t now) {
  const double p = progressFraction(totalBytes_, elapsed_);
  const double pLast =
      samples_.empty() ? 0.0 : progressFraction(samples_.back().bytes, samples_.back().elapsed);
  // A sample must be due by number and also keep its distance from the last one. With the default
  // step and three samples taken, the progress must pass 0.15; if the third came late, at 0.14, it
  // must pass 0.18 as well. This keeps a late sample from being followed by one over a very short
  // stretch, whose rate would be mostly noise.
  const bool sampleDue = p / windowStep_ > static_cast<double>(samples_.size()) &&
                         p > windowThreshold_ && p > pLast + windowThreshold_;
  const int64_t lastTraced = trace_.empty() ? 0 : trace_.back().elapsed;
  // Points are due on a fixed grid, so lateness does not add up: after a point at 230000 µs with a
  // spacing of 100000, the next is due at 300000, not 330000. Grid times that pass without an
  // update are skipped, not filled in later.
  const bool traceDue =
      elapsed_ > 0 && elapsed_ >= (lastTraced / traceSpacing_ + 1) * traceSpacing_;
  if (sampleDue || traceDue) {
    // Asked once: it reads every connection's kernel.
    const uint64_t uncounted = uncounted_ ? uncounted_() : 0;
    if (sampleDue) takeSample(now, uncounted);
    if (traceDue) tracePoint(now, uncounted);
  }
  const int64_t base = blendedRate();
  const int64_t high = useWindowEstimate_ ? windowBandwidth_ : trimmedBandwidth_;
  if (high > std::max<int64_t>(base, 0)) {
    // The high estimate gains weight as the stage goes on: at progress 0.25, a base of 80 and a
    // high of 100 give 0.25 × 100 + 0.75 × 80 = 85, and at 1.0 the result is the high estimate
    // itself. It can only raise the speed; while it is 0, for want of samples, the base stands.
    return truncate(p * static_cast<double>(high) + (1.0 - p) * static_cast<double>(base));
  }
  return base;
}

void ThroughputCalculator::tracePoint(int64_t now, uint64_t uncounted) {
  ThroughputSample point;
  point.elapsed = elapsed_;
  point.time = static_cast<uint64_t>(now);
  point.bytes = totalBytes_ + uncounted;
  const uint64_t previous = trace_.empty() ? 0 : trace_.back().bytes;
  point.rate = rateOf(signedDifference(point.bytes, previous),
                      elapsed_ - (trace_.empty() ? 0 : trace_.back().elapsed));
  trace_.push_back(point);
  if (traced_) traced_();
}

void ThroughputCalculator::takeSample(int64_t now, uint64_t uncounted) {
  int64_t prevElapsed = 0;
  uint64_t prevBytes = 0;
  if (!samples_.empty()) {
    // A second sample at the same elapsed time would span no time and enter the estimates with a
    // rate of 0.
    if (samples_.back().elapsed == elapsed_) return;
    prevElapsed = samples_.back().elapsed;
    prevBytes = samples_.back().bytes;
  }
  ThroughputSample sample;
  sample.elapsed = elapsed_;
  sample.time = now;
  sample.bytes = totalBytes_ + uncounted;
  sample.rate = rateOf(signedDifference(sample.bytes, prevBytes), elapsed_ - prevElapsed);
  samples_.push_back(sample);
  // Both estimates are worked out only when a sample is added and kept in between, so the sort and
  // the pairwise search do not run on every count.
  trimmedBandwidth_ = trimmedRate();
  windowBandwidth_ = peakWindowRate();
}

int64_t ThroughputCalculator::blendedRate() {
  const int64_t overall = rateOf(static_cast<int64_t>(totalBytes_), elapsed_);
  if (samples_.size() < 4) return overall;
  const double p = reading_.progress;
  // The rate from the third sample on leaves out the slow beginning of the transfer. At progress
  // 0.25, an overall rate of 60 and a recent rate of 100 blend to 2 × (60 × 0.25 + 100 × 0.25) =
  // 80; at 0.5 the line meets the recent rate, so the figure does not jump there.
  const ThroughputSample& third = samples_[2];
  const int64_t recent =
      rateOf(signedDifference(totalBytes_, third.bytes), elapsed_ - third.elapsed);
  if (p > 0.5) return recent;
  // A straight line from the overall rate at progress 0 to the recent rate at 0.5.
  return truncate(2.0 *
                  (static_cast<double>(overall) * (0.5 - p) + static_cast<double>(recent) * p));
}

int64_t ThroughputCalculator::trimmedRate() const {
  if (samples_.size() < 4) return 0;
  std::vector<ThroughputSample> sorted(samples_.begin(), samples_.end());
  std::sort(sorted.begin(), sorted.end(), [](const ThroughputSample& a, const ThroughputSample& b) {
    if (a.rate != b.rate) return a.rate > b.rate;
    return a.elapsed > b.elapsed;
  });
  // The two fastest samples are dropped, then the fastest two thirds of the rest averaged.
  const size_t rest = sorted.size() - 2;
  // Two thirds of the rest, rounded up. Ten samples leave 8 after the two fastest are dropped, so
  // k = 18 / 3 = 6 and the two slowest are left out as well; four samples leave 2 and both count.
  const size_t k = (2 * rest + 2) / 3;
  if (k == 0) return 0;
  int64_t sum = 0;
  for (size_t i = 0; i < k; ++i) sum += sorted[2 + i].rate;
  return sum / static_cast<int64_t>(k);
}

int64_t ThroughputCalculator::peakWindowRate() {
  if (samples_.size() < 4) return 0;
  int64_t best = 0;
  for (size_t i = 0; i < samples_.size(); ++i) {
    const double pi = progressFraction(samples_[i].bytes, samples_[i].elapsed);
    for (size_t j = i + 1; j < samples_.size(); ++j) {
      const double pj = progressFraction(samples_[j].bytes, samples_[j].elapsed);
      // Only stretches covering at least half of the stage's progress compete, so a short burst
      // cannot set the peak. With samples at 0.1, 0.3, 0.65 and 0.85, the pairs 0.1 to 0.65, 0.1
      // to 0.85 and 0.3 to 0.85 qualify. Until a pair does, the result is 0 and computeBandwidth
      // keeps its base rate.
      if (pj - pi >= 0.5) {
        best = std::max(best, rateOf(signedDifference(samples_[j].bytes, samples_[i].bytes),
                                     samples_[j].elapsed - samples_[i].elapsed));
      }
    }
  }
  return best;
}

}  // namespace Quarn
