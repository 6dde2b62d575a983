/*
 * Holds the derived parts of a measurement: whether it is final, its frozen snapshot, its packet
 * loss and its time texts. They are computed from the plain public fields at the time of the call,
 * so those have to be filled in first.
 */
#include "engine/measure/Reading.h"

#include "engine/measure/SuiteClock.h"

namespace Quarn {

std::string measureMethodName(uint32_t measureMethod) {
  return measureMethod == Config::kMeasureMethodClient ? "client" : "server";
}

Reading::Reading(int64_t latency, int64_t currentLatency, uint64_t startTime,
                 uint64_t startWallTime, int64_t elapsed, int64_t jitter, uint32_t latencyTransport,
                 const Error& error, double progress)
    : progress(progress),
      latency(latency),
      currentLatency(currentLatency),
      latencyTransport(latencyTransport),
      error(error),
      startTime(startTime),
      startWallTime(startWallTime),
      elapsed(elapsed),
      stageType(StageType::Latency),
      jitter(jitter) {}

// The exact comparison relies on progress being capped at the literal 1.0, not merely coming close
// to it.
bool Reading::isFinal() const { return progress == 1.0 || snapshot.set; }

// Overwrites an earlier snapshot without asking, so a caller that wants the first values kept has
// to test snapshot.set.
void Reading::takeSnapshot() {
  snapshot.set = true;
  snapshot.elapsed = elapsed;
  snapshot.bytes = static_cast<int64_t>(bytes);
  snapshot.bandwidth = bandwidth;
  snapshot.windowBandwidth = windowBandwidth;
  snapshot.trimmedBandwidth = trimmedBandwidth;
  snapshot.averageBandwidth = averageBandwidth;
}

double Reading::packetLossPercent() const {
  if (packetsSent < 1 || packetsReceived < 1) return -1.0;
  double denominator = packetsSent;
  // With 100 sent, 40 received and a highest id of 49, a running stage counts 50 packets and
  // reports 20 percent; the finished one reports 60.
  if (progress < 1.0 && packetsMaxId >= 0) denominator = static_cast<double>(packetsMaxId) + 1.0;
  double percent = (denominator - packetsReceived) * 100.0 / denominator;
  if (percent >= 100.0) return 100.0;
  // More packets received than counted would give a negative loss.
  if (!(percent > 0.0)) return 0.0;
  return percent;
}

void Reading::setAlternate(const Reading& other) {
  alternate = std::make_shared<const Reading>(other);
}

namespace {

std::string wallTimeText(uint64_t micros) {
  return formatUtcTimestamp(static_cast<time_t>(micros / 1000000));
}

}  // namespace

std::string Reading::startTimeText() const { return wallTimeText(startWallTime); }

std::string Reading::finishTimeText() const {
  return wallTimeText(startWallTime + static_cast<uint64_t>(elapsed));
}

}  // namespace Quarn
