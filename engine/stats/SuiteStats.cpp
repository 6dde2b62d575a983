/*
 * Keeps stage statistics by stage type and latency measurements by measurement type behind one
 * lock, and hands the measurements out as copies.
 */
#include "engine/stats/SuiteStats.h"

namespace Quarn::EngineStats {

// threads_ is declared before lock_, so it is already filled when lock_ is built from it; the
// parameter is empty by then.
SuiteStats::SuiteStats(std::shared_ptr<IThreadFactory> threads)
    : threads_(std::move(threads)), lock_(threads_ ? threads_->createLock() : nullptr) {}

// The template can be defined here because both of its instantiations are in this file.
template <typename T>
std::shared_ptr<T> SuiteStats::create(int32_t stageType) {
  ScopedLock guard(lock_);
  auto stats = std::make_shared<T>(threads_);
  stages_.emplace(stageType, stats);  // keeps an entry that is already there
  return stats;
}

std::shared_ptr<LatencyStats> SuiteStats::createLatencyStats(int32_t stageType) {
  return create<LatencyStats>(stageType);
}

std::shared_ptr<ThroughputStats> SuiteStats::createThroughputStats(int32_t stageType) {
  return create<ThroughputStats>(stageType);
}

std::shared_ptr<StageStats> SuiteStats::getStageStats(int32_t stageType) {
  ScopedLock guard(lock_);
  return stages_[stageType];
}

void SuiteStats::setLoadedLatencyMeasurements(
    int32_t measurementType, const std::deque<LoadedLatency::Measurement>& measurements) {
  ScopedLock guard(lock_);
  loadedLatency_[measurementType] = measurements;
}

std::deque<LoadedLatency::Measurement> SuiteStats::getLoadedLatencyMeasurements(
    int32_t measurementType) {
  ScopedLock guard(lock_);
  // Looked up with find, so that asking for a type without measurements adds no entry.
  auto found = loadedLatency_.find(measurementType);
  return found == loadedLatency_.end() ? std::deque<LoadedLatency::Measurement>() : found->second;
}

}  // namespace Quarn::EngineStats
