// The sample table of the plain-HTTP fallback test and the speed computed from it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/config/Engine.h"

namespace Quarn::Tachymark {

// The table has room for this many worker threads and this many samples per thread.
constexpr uint32_t kLegacyMaxThreads = 10;
constexpr uint32_t kLegacyMaxSamples = 256;
// The sampler's period; bucket spacing of the speed computation.
constexpr uint64_t kLegacySampleIntervalMs = 500;

// One observation of a worker's counters.
struct LegacySample {
  uint64_t bytes;      // the thread's cumulative byte count
  uint64_t elapsedMs;  // milliseconds since the thread's work began
};

// Written by the sampler thread under the flow mutex; read by the flow only after
// the sampler has been joined.
struct LegacySampleTable {
  LegacySample samples[kLegacyMaxThreads][kLegacyMaxSamples];
  uint32_t counts[kLegacyMaxThreads];
};

// The process-wide table. main allocates it before the runner starts and nothing
// frees it; empty until then.
extern LegacySampleTable* legacySampleTable;

// Allocates legacySampleTable (zeroed, with the C allocator) unless it exists.
// False when the allocation fails.
bool allocateLegacySampleTable();

// The summed byte counts of all threads at one point in time.
struct LegacyBucket {
  uint64_t bytes;
  uint64_t timeMs;
};

// The thread's byte count at `timeMs`, interpolated linearly between its samples:
// 0 before the first sample, the last sample's bytes from the last sample on.
uint64_t legacyBytesAt(const LegacySampleTable& table, uint32_t thread, uint64_t timeMs);

// The highest speed (bytes per second) between two buckets at least half of
// `durationMs` apart; 0 with fewer than two buckets (or no duration).
int64_t legacyMaxPairSpeed(const std::vector<LegacyBucket>& buckets, uint64_t durationMs);

// The mean of the interval speeds (bytes per second) after dropping the two
// highest, over about two thirds of the intervals; 0 with four buckets or fewer.
uint64_t legacyTrimmedMeanSpeed(const std::vector<LegacyBucket>& buckets);

// Bytes per second of the first engine.threadCount threads of the table (at most
// kLegacyMaxThreads): the larger of the plain average over the longest thread's
// time and the bucket rate (the pair rule with isSuperSpeedEnabled, else the
// trimmed mean).
uint64_t computeLegacySpeed(const Config::Engine& engine, const LegacySampleTable& table);

}  // namespace Quarn::Tachymark
