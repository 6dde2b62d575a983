// What the packet-loss and loaded-latency stages need from the suite beyond the
// stage base's view of it: its thread factory, its random generator with the lock
// that guards it, the statistics the measurements end up in, and a pause seam.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>

#include "engine/config/SuiteClock.h"
#include "engine/stages/StageHost.h"
#include "engine/stats/LoadedLatency.h"
#include "platform/Threading.h"

namespace Quarn {

class IMeasurementHost : public IStageHost {
 public:
  ~IMeasurementHost() override = default;

  // Makes every thread and lock of the suite.
  virtual std::shared_ptr<IThreadFactory> getThreadFactory() const = 0;
  // The suite's generator. Only ever used under getLock() (see drawUniform).
  virtual std::mt19937& getRandom() = 0;
  // The suite lock; recursive. May be empty when the suite has no thread factory.
  virtual std::shared_ptr<ILock> getLock() const = 0;
  // Replaces the suite statistics' measurements of that measurement type
  // (EngineStats::LoadedLatency::MeasurementType). Any thread.
  virtual void setLoadedLatencyMeasurements(
      int32_t measurementType,
      const std::deque<EngineStats::LoadedLatency::Measurement>& measurements) = 0;
};

// A uniform integer in [min, max] (the two swapped when min is the larger) from
// the host's generator, drawn under the suite lock. Any thread.
uint64_t drawUniform(IMeasurementHost& host, uint64_t min, uint64_t max);

// Pauses the calling stage thread for the given microseconds. Tests pass one
// that advances a fake clock instead of sleeping.
using PauseFunction = std::function<void(uint64_t micros)>;

// Sleeps through the platform's interval timer.
PauseFunction systemPause(std::shared_ptr<SuiteClock> clock);

}  // namespace Quarn
