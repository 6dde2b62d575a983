/*
 * Sits between a suite and the wrapped listener and forwards what arrives on the calling thread,
 * apart from the completion of a transfer stage that stops below full progress. That completion
 * goes to a Smoothing task, whose thread calls smooth to send invented progress reports and then
 * the completion itself. The stage index read from the suite's view ties the two sides together:
 * once it changes, the thread gives up and the held completion is dropped.
 */
#include "engine/suite/SmoothingProgressListener.h"

#include <random>

#include "platform/Logger.h"

namespace Quarn {

// The thread body of one smoothing: it keeps what it works on.
class SmoothingProgressListener::Smoothing : public Runnable {
 public:
  // Takes the reading by value, because the caller's reference may be gone before the thread reads
  // it.
  Smoothing(std::shared_ptr<SmoothingProgressListener> owner, std::shared_ptr<Suite> source,
            std::shared_ptr<ISmoothingSource> view, Reading finalReading)
      : owner_(std::move(owner)),
        source_(std::move(source)),
        view_(std::move(view)),
        finalReading_(std::move(finalReading)) {}

  // Runnable
  void run() override { owner_->smooth(source_, view_, finalReading_); }

 private:
  // A strong reference, so the listener outlives the thread even when the test run has let go of
  // it.
  const std::shared_ptr<SmoothingProgressListener> owner_;
  const std::shared_ptr<Suite> source_;
  const std::shared_ptr<ISmoothingSource> view_;
  const Reading finalReading_;
};

// An empty function passed for either hook is replaced by its default here, since calling an empty
// std::function throws. The later code can then call both without checking.
SmoothingProgressListener::SmoothingProgressListener(std::shared_ptr<IProgressListener> wrapped,
                                                     int64_t maxDuration, double jitterPercent,
                                                     SmoothingSourceView view,
                                                     SmoothingTimerMaker makeTimer)
    : wrapped_(std::move(wrapped)),
      maxDuration_(maxDuration),
      jitterPercent_(jitterPercent),
      view_(view ? std::move(view) : SmoothingSourceView(viewOfSuite)),
      makeTimer_(
          makeTimer ? std::move(makeTimer)
                    : SmoothingTimerMaker([](std::shared_ptr<SuiteClock> clock, uint64_t interval) {
                        return std::make_unique<IntervalTimer>(std::move(clock), interval);
                      })) {}

void SmoothingProgressListener::onProgress(const std::shared_ptr<Suite>& source,
                                           const Reading& reading) {
  if (wrapped_) wrapped_->onProgress(source, reading);
}

void SmoothingProgressListener::onStageCompleted(const std::shared_ptr<Suite>& source,
                                                 const Reading& reading) {
  // Also covers smooth, which uses wrapped_ unchecked: the pointer is const and no thread starts
  // without it.
  if (!wrapped_) return;
  // The view is asked for only when there is progress left to play out; an empty view means there
  // is nothing to read the stage from, so the completion goes straight on.
  std::shared_ptr<ISmoothingSource> view = reading.progress < 1.0 ? view_(source) : nullptr;
  if (!view) {
    wrapped_->onStageCompleted(source, reading);
    return;
  }
  // The type comes from the suite's current stage, not from the reading, so the completion must
  // arrive before the next stage starts.
  const StageType type = view->currentStageType();
  if (type != StageType::Download && type != StageType::Upload) {
    writeLog(LogWarning, __LINE__,
             "Stage %d (%d) completed at %.3lf, but doesn't support smoothing.",
             static_cast<int>(view->currentStageIndex()), static_cast<int>(type), reading.progress);
    wrapped_->onStageCompleted(source, reading);
    return;
  }
  std::shared_ptr<IThreadFactory> threads = view->threadFactory();
  if (threads) {
    // shared_from_this needs the listener to be owned by a shared_ptr already; one built on the
    // stack would throw here.
    auto task = std::make_shared<Smoothing>(shared_from_this(), source, view, reading);
    // A started thread owns the delivery, so returning here keeps the completion from arriving
    // twice.
    if (startThread(*threads, task)->started()) return;
  }
  // Without a thread the completion would never arrive and the run would wait forever.
  writeLog(LogWarning, __LINE__, "Progress smoothing could not start a thread.");
  wrapped_->onStageCompleted(source, reading);
}

void SmoothingProgressListener::smooth(const std::shared_ptr<Suite>& source,
                                       const std::shared_ptr<ISmoothingSource>& view,
                                       const Reading& finalReading) {
  // Remembered as the identity of the smoothed stage. The suite's index does not move when a stage
  // finishes, only when the next one starts or the current one is cancelled.
  const uint32_t stageIndex = view->currentStageIndex();
  const Config::Suite& config = view->config();
  const double remaining = 1.0 - finalReading.progress;

  const std::vector<Config::Stage>& stages = config.getStages();
  // An index outside the stage list gives 0 seconds, hence no updates and an immediate completion.
  const double seconds = stageIndex < stages.size() ? stages[stageIndex].testDurationSeconds : 0.0;
  int64_t duration = static_cast<int64_t>(seconds * remaining * 1000000.0);
  if (duration > maxDuration_) duration = maxDuration_;
  if (duration < 0) duration = 0;
  const int64_t rate = config.getProgressUpdateRate();
  // Integer division drops a partial update: a rate of 10 over 150,000 µs gives 1, and the loop
  // below needs at least 2.
  const int updates = static_cast<int>(rate * duration / 1000000);
  const double step = updates > 0 ? remaining / updates : 0.0;

  writeLog(LogInfo, __LINE__,
           "Smoothing graph for test with %.3lf progress, with duration of %lld ms in %d updates",
           finalReading.progress, static_cast<long long>(duration / 1000), updates);

  Reading reading = finalReading;
  // Seeded from the final speed, so the same speed repeats the same wobble. The cast through
  // uint64_t keeps the low 32 bits.
  std::mt19937 random(static_cast<uint32_t>(static_cast<uint64_t>(finalReading.bandwidth)));
  std::uniform_int_distribution<int> draw(0, 1000);
  const double amplitude = static_cast<double>(finalReading.bandwidth) * jitterPercent_ / 100.0;

  if (updates > 1) {
    std::unique_ptr<IntervalTimer> timer =
        makeTimer_(view->suiteClock(), config.getProgressIntervalMicros());
    for (int update = 1; update < updates; ++update) {
      timer->sleep();
      // Another stage runs (or this one was cancelled): nothing more to say.
      if (view->currentStageIndex() != stageIndex) return;
      reading.progress += step;
      // Maps a draw of 0 to 1000 onto -1 to 1. At 100,000,000 with 2 percent the amplitude is
      // 2,000,000, and a draw of 250 gives -0.5, so 99,000,000 is reported. Each wobble starts
      // from the final speed, so the deviations do not add up.
      const double wobble = amplitude * (2.0 * draw(random) / 1000.0 - 1.0);
      reading.bandwidth =
          static_cast<int64_t>(static_cast<double>(finalReading.bandwidth) + wobble);
      wrapped_->onProgress(source, reading);
    }
  }
  // Set outright, because the summed steps may miss 1.0 by a rounding error, and the speed loses
  // its last wobble.
  reading.progress = 1.0;
  reading.bandwidth = finalReading.bandwidth;
  wrapped_->onStageCompleted(source, reading);
}

// This and the events below are never delayed, even while a smoothing thread is running; without a
// wrapped listener they are dropped.
void SmoothingProgressListener::onStageFailed(const std::shared_ptr<Suite>& source,
                                              const Error& error) {
  if (wrapped_) wrapped_->onStageFailed(source, error);
}

void SmoothingProgressListener::onInvalidTimestamp(const std::shared_ptr<Suite>& source,
                                                   const InvalidTimestampNotice& notice) {
  if (wrapped_) wrapped_->onInvalidTimestamp(source, notice);
}

void SmoothingProgressListener::onNetworkInfo(const std::shared_ptr<Suite>& source,
                                              const std::string& remoteAddress,
                                              const NetworkInfo& networkInfo) {
  if (wrapped_) wrapped_->onNetworkInfo(source, remoteAddress, networkInfo);
}

void SmoothingProgressListener::onServerVersion(const std::shared_ptr<Suite>& source,
                                                uint32_t major, uint32_t minor, uint32_t patch,
                                                const std::string& build) {
  if (wrapped_) wrapped_->onServerVersion(source, major, minor, patch, build);
}

void SmoothingProgressListener::onCpuMetrics(const Performance::CpuSample& sample) {
  if (wrapped_) wrapped_->onCpuMetrics(sample);
}

void SmoothingProgressListener::onLoadedLatency(
    uint32_t measurementType, const EngineStats::LoadedLatency::Measurement& measurement) {
  if (wrapped_) wrapped_->onLoadedLatency(measurementType, measurement);
}

}  // namespace Quarn
