/*
 * Turns the last sample of each counted thread into one phase's byte total and duration, from
 * which the speed follows.
 */
#include "cli/fallback/LegacySamples.h"

#include <algorithm>
#include <cstdlib>

namespace Quarn::Tachymark {

LegacySampleTable* legacySampleTable = nullptr;

bool allocateLegacySampleTable() {
  if (legacySampleTable != nullptr) return true;
  legacySampleTable = static_cast<LegacySampleTable*>(std::calloc(1, sizeof(LegacySampleTable)));
  return legacySampleTable != nullptr;
}

uint64_t LegacyPhaseTotals::bytesPerSecond() const {
  if (elapsedMs == 0) return 0;
  // The long double product cannot wrap as a 64-bit one could; 1500 bytes in 400 ms give 3750.
  return static_cast<uint64_t>(static_cast<long double>(bytes) * 1000 / elapsedMs);
}

LegacyPhaseTotals legacyPhaseTotals(const Config::Engine& engine, const LegacySampleTable& table) {
  const uint32_t threads = std::min<uint32_t>(engine.threadCount, kLegacyMaxThreads);
  LegacyPhaseTotals totals;
  for (uint32_t thread = 0; thread < threads; ++thread) {
    const uint32_t count = std::min(table.counts[thread], kLegacyMaxSamples);
    if (count == 0) continue;
    const LegacySample& last = table.samples[thread][count - 1];
    totals.bytes += last.bytes;
    // The threads overlap in time, so the longest duration counts, not the sum: 900 and 1000 ms
    // give 1000.
    totals.elapsedMs = std::max(totals.elapsedMs, last.elapsedMs);
  }
  return totals;
}

}  // namespace Quarn::Tachymark
