// A suite over deterministic seams: a manual thread factory (started tasks run
// when the test says), a fake clock, scripted stage objects whose monitor timers
// advance that clock, and a recording listener. Its destructor runs every task
// that is still waiting and lets go of the stage objects, so that nothing leaks.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/config/Suite.h"
#include "engine/suite/Suite.h"
#include "engine/suite/ThreadedStage.h"
#include "support/engine/RecordingProgressListener.h"
#include "support/engine/ScriptedStage.h"
#include "support/platform/FakeClock.h"
#include "support/platform/ManualThreadFactory.h"

namespace Quarn::Testing {

class SuiteHarness {
 public:
  // Monotonic time starts well above 0: a calculator's start time 0 means "not started".
  static constexpr uint64_t kClockStart = 1000000000;

  // `threads` defaults to a fresh manual thread factory.
  explicit SuiteHarness(std::shared_ptr<IThreadFactory> threads = nullptr);
  ~SuiteHarness();
  SuiteHarness(const SuiteHarness&) = delete;
  SuiteHarness& operator=(const SuiteHarness&) = delete;

  // A stage configuration of the type with `threads` connections, `seconds` long
  // and without a byte limit.
  static Config::Stage stage(StageType type, uint8_t threads = 1, uint16_t seconds = 10);

  // The suite over `config` (made on first use, so `config` is complete before)
  // with the recording listener set.
  std::shared_ptr<Suite> suite();
  // Starts the next stage and returns it (empty when none started).
  std::shared_ptr<ThreadedStage> startNext();
  // Runs every waiting task, monitors included.
  void runAll() { manual->runAll(); }
  // A latency result as the latency stage stores it.
  void storeLatencyResult(int64_t latencyMicros);

  std::shared_ptr<ManualThreadFactory> manual;  // the manual factory (also inside `threads`)
  std::shared_ptr<IThreadFactory> threads;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kClockStart, kClockStart);
  std::shared_ptr<SuiteClock> suiteClock =
      std::make_shared<SuiteClock>(SuiteClock::kMonotonic, clock);
  std::shared_ptr<ScriptedStageFactory> stages = std::make_shared<ScriptedStageFactory>(clock);
  std::shared_ptr<RecordingProgressListener> listener =
      std::make_shared<RecordingProgressListener>();
  Config::Suite config;

 private:
  std::shared_ptr<Suite> suite_;
};

}  // namespace Quarn::Testing
