// What the packet-loss and loaded-latency stages need from the suite beyond the
// stage base's view of it: its thread factory, draws from its random generator,
// the statistics the measurements end up in; and the pause seam they sleep through.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "engine/measure/SuiteClock.h"
#include "engine/stages/StageHost.h"
#include "engine/stats/LoadedLatency.h"
#include "platform/Threading.h"

namespace Quarn {

class IMeasurementHost : public IStageHost {
 public:
  ~IMeasurementHost() override = default;

  // Makes every thread and lock of the suite.
  virtual std::shared_ptr<IThreadFactory> getThreadFactory() const = 0;
  // A uniform integer in [low, high] (the two swapped when low is the larger)
  // from the suite's generator, drawn under the suite lock. Any thread.
  virtual uint64_t randomBetween(uint64_t low, uint64_t high) = 0;
  // Replaces the suite statistics' measurements of that measurement type
  // (EngineStats::LoadedLatency::MeasurementType). Any thread.
  virtual void setLoadedLatencyMeasurements(
      int32_t measurementType,
      const std::deque<EngineStats::LoadedLatency::Measurement>& measurements) = 0;
};

// Pauses the calling stage thread for the given microseconds. Tests pass one
// that advances a fake clock instead of sleeping.
using PauseFunction = std::function<void(uint64_t micros)>;

// Sleeps through the platform's interval timer.
PauseFunction systemPause(std::shared_ptr<SuiteClock> clock);

}  // namespace Quarn
