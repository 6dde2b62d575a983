#include "cli/fallback/LegacySamples.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

namespace Quarn::Tachymark {

LegacySampleTable* legacySampleTable = nullptr;

bool allocateLegacySampleTable() {
  if (legacySampleTable != nullptr) return true;
  legacySampleTable = static_cast<LegacySampleTable*>(std::calloc(1, sizeof(LegacySampleTable)));
  return legacySampleTable != nullptr;
}

uint64_t legacyBytesAt(const LegacySampleTable& table, uint32_t thread, uint64_t timeMs) {
  const uint32_t count = std::min(table.counts[thread], kLegacyMaxSamples);
  const LegacySample* samples = table.samples[thread];
  if (count == 0 || timeMs < samples[0].elapsedMs) return 0;
  for (uint32_t j = 1; j < count; ++j) {
    if (timeMs < samples[j].elapsedMs) {
      // samples[j - 1] is at or before timeMs, so the span is never empty.
      const LegacySample& before = samples[j - 1];
      const LegacySample& after = samples[j];
      const double fraction = static_cast<double>(timeMs - before.elapsedMs) /
                              static_cast<double>(after.elapsedMs - before.elapsedMs);
      const double grown =
          fraction * (static_cast<double>(after.bytes) - static_cast<double>(before.bytes));
      return static_cast<uint64_t>(static_cast<double>(before.bytes) + grown);
    }
  }
  return samples[count - 1].bytes;
}

int64_t legacyMaxPairSpeed(const std::vector<LegacyBucket>& buckets, uint64_t durationMs) {
  if (buckets.size() < 2 || durationMs == 0) return 0;
  const double duration = static_cast<double>(durationMs);
  int64_t best = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    for (size_t j = i + 1; j < buckets.size(); ++j) {
      const double spread = static_cast<double>(buckets[j].timeMs) / duration -
                            static_cast<double>(buckets[i].timeMs) / duration;
      if (spread < 0.5) continue;
      const double seconds =
          (static_cast<double>(buckets[j].timeMs) - static_cast<double>(buckets[i].timeMs)) /
          1000.0;
      const double bytes =
          static_cast<double>(buckets[j].bytes) - static_cast<double>(buckets[i].bytes);
      best = std::max(best, static_cast<int64_t>(bytes / seconds));
    }
  }
  return best;
}

uint64_t legacyTrimmedMeanSpeed(const std::vector<LegacyBucket>& buckets) {
  const size_t k = buckets.size();
  if (k <= 4) return 0;
  std::vector<uint64_t> speeds(k, 0);  // the last entry stays 0
  for (size_t m = 0; m + 1 < k; ++m) {
    const double seconds =
        (static_cast<double>(buckets[m + 1].timeMs) - static_cast<double>(buckets[m].timeMs)) /
        1000.0;
    const double bytes =
        static_cast<double>(buckets[m + 1].bytes) - static_cast<double>(buckets[m].bytes);
    const double speed = seconds > 0.0 ? bytes / seconds : 0.0;
    speeds[m] = speed > 0.0 ? static_cast<uint64_t>(speed) : 0;
  }
  std::sort(speeds.begin(), speeds.end(), std::greater<uint64_t>());
  // 0.6667 rather than two thirds: for three intervals this keeps all three.
  const size_t c =
      std::min(k - 2, static_cast<size_t>(std::ceil(static_cast<double>(k - 2) * 0.6667)));
  uint64_t sum = 0;
  for (size_t index = 2; index < c + 2; ++index) sum += speeds[index];
  return sum / c;
}

uint64_t computeLegacySpeed(const Config::Engine& engine, const LegacySampleTable& table) {
  const uint32_t threads = std::min<uint32_t>(engine.threadCount, kLegacyMaxThreads);
  uint64_t total = 0;
  uint64_t longest = 0;
  for (uint32_t thread = 0; thread < threads; ++thread) {
    const uint32_t count = std::min(table.counts[thread], kLegacyMaxSamples);
    if (count == 0) continue;
    const LegacySample& last = table.samples[thread][count - 1];
    total += last.bytes;
    longest = std::max(longest, last.elapsedMs);
  }

  std::vector<LegacyBucket> buckets;
  for (uint64_t t = kLegacySampleIntervalMs; t < longest; t += kLegacySampleIntervalMs) {
    LegacyBucket bucket{0, t};
    for (uint32_t thread = 0; thread < threads; ++thread)
      bucket.bytes += legacyBytesAt(table, thread, t);
    buckets.push_back(bucket);
  }

  const uint64_t rate =
      engine.isSuperSpeedEnabled
          ? static_cast<uint64_t>(std::max<int64_t>(
                0, legacyMaxPairSpeed(buckets, uint64_t{engine.testDurationSeconds} * 1000)))
          : legacyTrimmedMeanSpeed(buckets);
  const uint64_t average = longest == 0
                               ? 0
                               : static_cast<uint64_t>(static_cast<double>(total) /
                                                       (static_cast<double>(longest) / 1000.0));
  return std::max(average, rate);
}

}  // namespace Quarn::Tachymark
