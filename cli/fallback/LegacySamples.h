// The sample table of the plain-HTTP fallback test and the totals of a phase taken from it.
#pragma once

#include <cstdint>

#include "engine/config/Engine.h"

namespace Quarn::Tachymark {

// The table has room for this many worker threads and this many samples per thread.
constexpr uint32_t kLegacyMaxThreads = 10;
constexpr uint32_t kLegacyMaxSamples = 256;
// The sampler's period.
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

// What one phase moved: the last counts of the first engine.threadCount threads
// (at most kLegacyMaxThreads) added up, over the longest thread's time.
struct LegacyPhaseTotals {
  uint64_t bytes = 0;
  uint64_t elapsedMs = 0;

  // Bytes over elapsed time, truncated; 0 without elapsed time. The phase's
  // speed: its three figures agree.
  uint64_t bytesPerSecond() const;
};

LegacyPhaseTotals legacyPhaseTotals(const Config::Engine& engine, const LegacySampleTable& table);

}  // namespace Quarn::Tachymark
