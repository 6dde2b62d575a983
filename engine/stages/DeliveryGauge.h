// What the kernel of a transfer connection has carried that the stage has not
// counted yet. A download counts what it reads and an upload what its server
// acknowledged, but on a lossy path data waits in the kernel: what arrived
// after a lost segment is held until the gap is filled, for a round trip or,
// after a lost retransmission, for seconds, and with large windows that is
// megabytes, across many connections at once. The bytes a stage counted then
// come in bursts that the path never carried. The calculator adds what the
// gauges read to each sample it takes, so that its samples follow the path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/measure/SteadyRate.h"
#include "platform/Socket.h"

namespace Quarn {

class DeliveryGauge {
 public:
  enum class Direction { Download, Upload };

  explicit DeliveryGauge(Direction direction) : direction_(direction) {}

  // The transfer starts on `socket` at `startedAt` (suite-clock µs): what its
  // kernel carried is measured from here. Stage thread, before the first
  // transfer command.
  void start(const std::shared_ptr<ISocket>& socket, int64_t startedAt = 0);
  // An upload's writes begin to grow at `at` (suite-clock µs) where their
  // small size held the transfer back. Stage thread.
  void noteWritesGrew(int64_t at);
  // Notes what the stage has dealt with at a point of the stage's trace. Any thread.
  void notePoint();
  // The connection's part of the trace's points from `firstPoint` on (0 before
  // it), `points` in all; times on the stage's clock, which started at
  // `clockStart` (suite-clock µs). Any thread.
  ConnectionRamp ramp(int64_t clockStart, size_t firstPoint, size_t points);
  // Adds bytes the stage has dealt with: handed to the calculator, or left out
  // on purpose (an upload's warm-up). Stage thread.
  void addAccounted(uint64_t bytes) { accounted_.fetch_add(bytes, std::memory_order_release); }
  // The stage's clock starts now: what the kernel carried by now that the
  // stage has not dealt with yet came before it. Once; a gauge that starts
  // later carried nothing before the clock. Any thread.
  void markClockStart();
  // Of `bytes` the stage now hands over, those that came before the clock and
  // are not to be counted (the first ones handed over after the mark). Stage thread.
  uint64_t takeBeforeClock(uint64_t bytes);
  // The bytes the kernel carried beyond those dealt with: for a download, those
  // that arrived but were not read and handed over (in order, or held beyond a
  // gap, reckoned in whole segments, at most the segments that came beyond a
  // gap and at most the receive buffer); for an
  // upload, those the server acknowledged (in order, or beyond a gap) that were
  // not handed over yet. 0 before the start, once the socket is closed, and
  // where the socket cannot tell. Any thread.
  uint64_t uncounted();
  // For an upload: what the server acknowledged beyond a gap. It arrived, but
  // waits in the server's kernel until the gap is filled, so a count the
  // server reports of what it read leaves it out. 0 for a download, and where
  // the socket cannot tell. Any thread.
  uint64_t heldByPeer();

 private:
  // What arrived beyond a gap and waits there, from the segments that came
  // since the last moment nothing was held. Under mutex_.
  int64_t heldBeyondGap(const TcpCounters& now);
  // What the kernel carried since the start, by `now`; -1 where it cannot
  // tell. Under mutex_.
  int64_t carried(const TcpCounters& now);

  const Direction direction_;
  std::atomic<uint64_t> accounted_{0};
  std::mutex mutex_;
  std::weak_ptr<ISocket> socket_;  // guarded by mutex_
  TcpCounters start_;              // guarded by mutex_; the counts at the start
  // The counts when nothing was last held beyond a gap; guarded by mutex_.
  TcpCounters clear_;
  bool started_ = false;           // guarded by mutex_
  int64_t startedAt_ = 0;          // guarded by mutex_; suite-clock µs
  int64_t writesGrew_ = -1;        // guarded by mutex_; suite-clock µs, -1: never
  std::vector<uint64_t> points_;   // guarded by mutex_; accounted at each point noted
  bool clockMarked_ = false;       // guarded by mutex_
  uint64_t beforeClock_ = 0;       // guarded by mutex_; carried before the clock, not dealt with
  uint64_t takenBeforeClock_ = 0;  // guarded by mutex_; of those, handed over since
};

// The gauges of one stage's connections. Any thread; the lock is taken by
// nothing else, so it may be taken under any other.
class DeliveryGauges {
 public:
  void enrol(std::shared_ptr<DeliveryGauge> gauge);
  // notePoint on every connection enrolled (a point of the stage's trace).
  void notePoint();
  // Each connection's part of the trace, for the stage's speed.
  std::vector<ConnectionRamp> ramps(int64_t clockStart);
  // markClockStart on every connection enrolled.
  void markClockStart();
  // The sums over every connection enrolled.
  uint64_t uncounted();
  uint64_t heldByPeers();

 private:
  struct Enrolled {
    std::shared_ptr<DeliveryGauge> gauge;
    size_t firstPoint;  // the points noted before it was enrolled
  };
  // The gauges enrolled; with `countPoint`, a point of the trace is counted
  // in the same step.
  std::vector<Enrolled> enrolled(bool countPoint = false);

  std::mutex mutex_;
  std::vector<Enrolled> gauges_;  // guarded by mutex_
  size_t points_ = 0;             // guarded by mutex_
};

}  // namespace Quarn
