// The emulator's own counts of what each direction carried and dropped, per
// interval of its run and in total, and the JSON document they are written as
// (README.md, "The link emulator", describes it).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Goodput.h"
#include "LinkPath.h"

namespace Quarn::LinkEmulator {

struct Counts {
  uint64_t packets = 0;          // delivered
  uint64_t ipBytes = 0;          // delivered, whole IP packets
  uint64_t tcpPayloadBytes = 0;  // delivered, retransmissions included
  uint64_t goodputBytes = 0;     // delivered TCP payload new to its flow
  uint64_t droppedQueue = 0;
  uint64_t droppedLoss = 0;
  uint64_t droppedForwarder = 0;  // ring full, packet too large, write refused
  uint64_t maxQueueBytes = 0;     // largest queue just after a packet joined it
  Nanos maxLate = 0;              // longest a delivery was written after its due time
  Nanos wireIdle = 0;             // the bottleneck had nothing to send, shifted by the delay
  void add(const Counts& other);
};

class DirectionStats {
 public:
  // Interval k covers [origin + k * interval, origin + (k + 1) * interval).
  DirectionStats(Nanos origin, Nanos interval, size_t expectedIntervals);

  // A packet left the delay line: counted in the interval of its due time,
  // which is when the path delivers it; the forwarder wrote it at `written`.
  void delivered(const PacketView& packet, Nanos written);
  // A packet that arrived at `now` was not taken (kDropped... verdicts).
  void dropped(Nanos now, Verdict verdict);
  // The queue held `bytes` at `now`, just after a packet joined it.
  void queueHeld(Nanos now, uint64_t bytes);
  // The bottleneck stood idle from `from` to `to`: no delivery is due from
  // `from` + `delay` to `to` + `delay`, and that time counts in those intervals.
  void wireIdle(Nanos from, Nanos to, Nanos delay);

  const std::vector<Counts>& intervals() const { return intervals_; }
  Counts totals() const;
  // Makes intervals up to the one holding `now`, so that a quiet end still shows.
  void extendTo(Nanos now) { at(now); }

 private:
  Counts& at(Nanos time);

  Nanos origin_;
  Nanos interval_;
  std::vector<Counts> intervals_;
  GoodputTracker goodput_;
};

struct DirectionReport {
  const char* name;  // "up" (client to server) or "down"
  PathSettings settings;
  const DirectionStats* stats;
  uint64_t kernelDropped;  // the sending TUN device's own drops (tx_dropped)
  bool scheduleStarted = false;
  Nanos scheduleStart = 0;  // from the link coming up
};

struct StatsReport {
  Nanos interval = 0;
  Nanos duration = 0;  // from the link coming up to the end of forwarding
  std::string clientAddress;
  std::string serverAddress;
  std::vector<DirectionReport> directions;
  double cpuSeconds = 0;  // the emulator's own, user and system
};

void writeStatsJson(std::ostream& out, const StatsReport& report);

}  // namespace Quarn::LinkEmulator
