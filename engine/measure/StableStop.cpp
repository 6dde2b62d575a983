/*
 * Decides when a speed has settled by feeding it, at most once per 100 ms, into two moving
 * averages and counting the consecutive steps in which they lie close together.
 */
#include "engine/measure/StableStop.h"

#include <cmath>

namespace Quarn {

namespace {

constexpr int64_t kStepMicros = 100000;

}  // namespace

StableStop::StableStop(const Config::StableStop& settings)
    : enabled_(settings.isEnabled || settings.isReportEnabled),
      fastPeriod_(settings.fastEmaPeriod),
      slowPeriod_(settings.slowEmaPeriod),
      fastAlpha_(2.0f / (static_cast<float>(settings.fastEmaPeriod) + 1.0f)),
      slowAlpha_(2.0f / (static_cast<float>(settings.slowEmaPeriod) + 1.0f)),
      stopCount_(settings.stopCount),
      stopDelta_(settings.stopDelta) {}

void StableStop::update(int64_t value, int64_t t) {
  if (!enabled_ || stable_) return;
  // A value at t = 250000 sets the step to 2, so the next one is taken from 300000 on.
  if (t < 0 || static_cast<uint64_t>(t) < (tick_ + 1) * kStepMicros) return;
  tick_ = static_cast<uint64_t>(t / kStepMicros);

  const float v = static_cast<float>(value);
  // The first values of each period seed its average with their mean.
  if (count_ < fastPeriod_) {
    fastEma_ += v;
    if (count_ == fastPeriod_ - 1) fastEma_ /= fastPeriod_;
  }
  if (count_ < slowPeriod_) {
    slowEma_ += v;
    if (count_ == slowPeriod_ - 1) slowEma_ /= slowPeriod_;
  }
  if (count_ < UINT16_MAX) ++count_;
  stable_ = step(v);
}

bool StableStop::step(float value) {
  // With periods 3 and 5, the sixth value is the first to move either average; until then they
  // only hold their seeds.
  if (count_ <= fastPeriod_ || count_ <= slowPeriod_) return false;
  fastEma_ += fastAlpha_ * (value - fastEma_);
  slowEma_ += slowAlpha_ * (value - slowEma_);
  // Tested before the new comparison, so the rule holds one step after the streak reaches
  // stopCount_, whatever the gap is in that step.
  if (streak_ >= stopCount_) {
    ++streak_;
    return true;
  }
  // Close enough: within stopDelta per megabit per second of the fast average.
  if (static_cast<float>(stopDelta_) * (fastEma_ * 8.0f / 1000000.0f) >
      std::fabs(fastEma_ - slowEma_)) {
    ++streak_;
  } else {
    streak_ = 0;
  }
  return false;
}

}  // namespace Quarn
