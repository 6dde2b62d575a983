// What progress smoothing reads of the suite whose stage it smooths, and the
// view of a real suite that it reads by default.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/config/Stage.h"
#include "engine/config/Suite.h"
#include "platform/Threading.h"

namespace Quarn {

class Suite;
class SuiteClock;

// What the smoother asks of the suite whose stage it smooths. Any thread.
class ISmoothingSource {
 public:
  virtual ~ISmoothingSource() = default;
  // The index of the stage started last (all bits set before the first).
  virtual uint32_t currentStageIndex() = 0;
  // That stage's type; None before the first.
  virtual StageType currentStageType() = 0;
  // The suite's configuration: stage durations and the progress rate.
  virtual const Config::Suite& config() = 0;
  virtual std::shared_ptr<IThreadFactory> threadFactory() = 0;
  virtual std::shared_ptr<SuiteClock> suiteClock() = 0;
};

// The view of `source`; none when it is empty.
std::shared_ptr<ISmoothingSource> viewOfSuite(const std::shared_ptr<Suite>& source);

}  // namespace Quarn
