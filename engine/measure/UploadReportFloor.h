// The least a server's upload report can count beside what the client saw of
// its upload: the bytes its connections' peers had acknowledged (written less
// what the send queues still held), over time.
//
// A report is made after the server read what its acknowledgements covered,
// and reaches the client beside later acknowledgements. It may trail them by
// the server's scheduling and its report period (the slack), by the path's
// queue (a report held back until its predecessor is acknowledged waits for
// that acknowledgement behind the upload's data on its way, so it may miss
// about what was in flight), and by what the server acknowledged but had not
// read yet. That last is no more than its receive buffers hold, however long
// the server stops reading: on each connection about the largest receive
// window the server advertised (a buffer with nothing unread offers it all;
// one that a stalled server leaves full offers none), twice that since Linux
// offers about half of what a buffer holds, and a small window more; while the
// server is not seen reading, what a buffer may grow to (PeerReceiveBuffer).
// A fixed allowance per connection grew past anything a stage carries once
// there were many; windows follow what the path needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace Quarn {

// What the client saw of its upload at one moment.
struct UploadDelivery {
  int64_t time = 0;           // µs on the suite clock
  uint64_t acknowledged = 0;  // by the connections' peers, in all
  // Sent and not yet acknowledged on the open connections: what a report's
  // acknowledgement may wait behind on the path (not what still waits unsent
  // in the send buffers, which many connections fill with hundreds of megabytes).
  uint64_t inFlight = 0;
  // What the server's receive buffers may hold unread (unreadRoom()).
  uint64_t unreadRoom = 0;
};

// What one connection's receive buffer at the server may hold unread, from
// the monitor's looks at the connection. Its largest advertised window shows
// the buffer's size only while the server is seen reading: the window's right
// edge (acknowledged plus window) then moves, over a quarter second (a busy
// server reads a connection's buffer in bursts), at least half as fast as the
// acknowledgements. A server that has stopped reading keeps that edge where
// it was (Linux never shrinks a window; rounding moves it a little) while its
// buffer fills, and one that stopped before the first look never showed an
// open window: such a buffer may hold whatever its system lets it grow to.
class PeerReceiveBuffer {
 public:
  static constexpr int64_t kReadingSpanMicros = 250000;

  // One look at `time` (µs, in order): what the peer has acknowledged (on the
  // connection's own count) and the window it advertised last (-1: the
  // socket cannot tell).
  void look(int64_t time, uint64_t acknowledged, int64_t window);
  // What the buffer may hold unread as of the latest look.
  uint64_t unreadRoom() const;

 private:
  struct Look {
    int64_t time;
    uint64_t acknowledged;
    uint64_t rightEdge;
  };
  int64_t largestWindow_ = -1;
  // Oldest first: the latest look at least a span old, and those after it.
  std::deque<Look> looks_;
  bool seenReading_ = false;  // over the span before the latest look
};

class UploadReportFloor {
 public:
  // The room of a connection whose window tells nothing (its socket cannot
  // tell it, or its server was not seen reading): a receive buffer Linux lets
  // grow to 6 MiB by default.
  static constexpr uint64_t kUnknownWindow = 8u << 20;
  static constexpr uint64_t kSmallWindow = 64u << 10;

  // What a connection's receive buffer at the server may hold unread, by the
  // largest window its server advertised while it read (-1: the socket cannot
  // tell, or the server was not seen reading).
  static uint64_t unreadRoom(int64_t largestWindow);

  // `slackMicros`: how far a report may trail the acknowledgements it covers
  // (the server's scheduling and report period).
  explicit UploadReportFloor(int64_t slackMicros) : slack_(slackMicros) {}

  // The least a report that arrived since the latest sample may count; none
  // while no sample is old enough to hold it to (or the bound is no bound).
  // Call before add() of the sample that follows the report.
  std::optional<uint64_t> least() const;
  // The upload's delivery at `sample.time`, in time order (one per monitor tick).
  void add(const UploadDelivery& sample);
  // The latest sample added; none before the first.
  std::optional<UploadDelivery> latest() const;

 private:
  // The newest sample at or before `time`; null when there is none.
  const UploadDelivery* atOrBefore(int64_t time) const;

  const int64_t slack_;
  // Oldest first: what least() reads for the latest sample, and those after it.
  std::deque<UploadDelivery> samples_;
};

}  // namespace Quarn
