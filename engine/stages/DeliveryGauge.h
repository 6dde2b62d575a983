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

#include "platform/Socket.h"

namespace Quarn {

class DeliveryGauge {
 public:
  enum class Direction { Download, Upload };

  explicit DeliveryGauge(Direction direction) : direction_(direction) {}

  // The transfer starts on `socket`: what its kernel carried is measured from
  // here. Stage thread, before the first transfer command.
  void start(const std::shared_ptr<ISocket>& socket);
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
  bool clockMarked_ = false;       // guarded by mutex_
  uint64_t beforeClock_ = 0;       // guarded by mutex_; carried before the clock, not dealt with
  uint64_t takenBeforeClock_ = 0;  // guarded by mutex_; of those, handed over since
};

// The gauges of one stage's connections. Any thread; the lock is taken by
// nothing else, so it may be taken under any other.
class DeliveryGauges {
 public:
  void enrol(std::shared_ptr<DeliveryGauge> gauge);
  // markClockStart on every connection enrolled.
  void markClockStart();
  // The sums over every connection enrolled.
  uint64_t uncounted();
  uint64_t heldByPeers();

 private:
  std::vector<std::shared_ptr<DeliveryGauge>> enrolled();

  std::mutex mutex_;
  std::vector<std::shared_ptr<DeliveryGauge>> gauges_;  // guarded by mutex_
};

}  // namespace Quarn
