// The statistics of one suite: one record per stage type and the loaded-latency
// measurements. Made with the suite, handed to each threaded stage, kept by the
// runner in the test result.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "engine/stats/LoadedLatency.h"
#include "engine/stats/StageStats.h"
#include "platform/Json.h"
#include "platform/Threading.h"

namespace Quarn::EngineStats {

class SuiteStats : public JsonSerializable {
 public:
  explicit SuiteStats(std::shared_ptr<IThreadFactory> threads);

  // New statistics for a stage of that type. The first statistics stored for a
  // type stay in the map; later ones are returned but not stored. Called by the
  // threaded stage when it starts.
  std::shared_ptr<LatencyStats> createLatencyStats(int32_t stageType);
  std::shared_ptr<ThroughputStats> createThroughputStats(int32_t stageType);
  // The stored statistics of the type; empty (and an empty entry stored) when
  // no stage of that type has started yet.
  std::shared_ptr<StageStats> getStageStats(int32_t stageType);

  // Replaces the measurements stored for the type by a copy of these.
  void setLoadedLatencyMeasurements(int32_t measurementType,
                                    const std::deque<LoadedLatency::Measurement>& measurements);
  std::deque<LoadedLatency::Measurement> getLoadedLatencyMeasurements(int32_t measurementType);

 private:
  template <typename T>
  std::shared_ptr<T> create(int32_t stageType);

  const std::shared_ptr<IThreadFactory> threads_;
  const std::shared_ptr<ILock> lock_;
  std::map<int32_t, std::shared_ptr<StageStats>> stages_;                    // guarded by lock_
  std::map<int32_t, std::deque<LoadedLatency::Measurement>> loadedLatency_;  // guarded by lock_
};

}  // namespace Quarn::EngineStats
