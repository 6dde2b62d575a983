// Plays the rest of a progress bar out when a download or upload stage ends
// early (the stable-stop rule or a byte limit): the completion is held back
// while a short thread walks the progress up to 1.0 at the final speed with a
// small wobble, then delivers it. Everything else passes straight through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/config/Stage.h"
#include "engine/config/Suite.h"
#include "engine/measure/ProgressListener.h"
#include "engine/suite/SmoothingSource.h"
#include "platform/IntervalTimer.h"
#include "platform/Threading.h"

namespace Quarn {

// The view of a reporting suite; the default reads the Suite itself.
using SmoothingSourceView =
    std::function<std::shared_ptr<ISmoothingSource>(const std::shared_ptr<Suite>& source)>;
// The pause between two smoothed reports; the default sleeps for real.
using SmoothingTimerMaker = std::function<std::unique_ptr<IntervalTimer>(
    std::shared_ptr<SuiteClock> clock, uint64_t intervalMicros)>;

// Made once per test run with std::make_shared; lives as long as the suite that
// reports to it. Operations arrive on engine threads; each smoothed stage starts
// one thread of the suite's thread factory, and that thread works only on its
// own copy of the stage's final reading, so no state is shared.
class SmoothingProgressListener : public IProgressListener,
                                  public std::enable_shared_from_this<SmoothingProgressListener> {
 public:
  // `wrapped` may be empty (every operation then does nothing). `maxDuration`
  // caps a smoothing in µs; `jitterPercent` is the wobble in percent of the
  // final speed.
  SmoothingProgressListener(std::shared_ptr<IProgressListener> wrapped, int64_t maxDuration,
                            double jitterPercent, SmoothingSourceView view = viewOfSuite,
                            SmoothingTimerMaker makeTimer = SmoothingTimerMaker());

  // IProgressListener
  void onProgress(const std::shared_ptr<Suite>& source, const Reading& reading) override;
  // Progress of 1.0 or more, or a stage other than download and upload: passed
  // on at once. Otherwise the smoothing thread delivers it, with progress 1.0;
  // when that thread cannot start, it is passed on at once.
  void onStageCompleted(const std::shared_ptr<Suite>& source, const Reading& reading) override;
  void onStageFailed(const std::shared_ptr<Suite>& source, const Error& error) override;
  void onInvalidTimestamp(const std::shared_ptr<Suite>& source,
                          const InvalidTimestampNotice& notice) override;
  void onNetworkInfo(const std::shared_ptr<Suite>& source, const std::string& remoteAddress,
                     const NetworkInfo& networkInfo) override;
  void onServerVersion(const std::shared_ptr<Suite>& source, uint32_t major, uint32_t minor,
                       uint32_t patch, const std::string& build) override;
  void onCpuMetrics(const Performance::CpuSample& sample) override;
  void onLoadedLatency(uint32_t measurementType,
                       const EngineStats::LoadedLatency::Measurement& measurement) override;

 private:
  class Smoothing;

  // The smoothing of one stage, on its own thread.
  void smooth(const std::shared_ptr<Suite>& source, const std::shared_ptr<ISmoothingSource>& view,
              const Reading& finalReading);

  const std::shared_ptr<IProgressListener> wrapped_;
  const int64_t maxDuration_;
  const double jitterPercent_;
  const SmoothingSourceView view_;
  const SmoothingTimerMaker makeTimer_;
};

}  // namespace Quarn
