// The least a server's upload report can count beside what the client saw of
// its upload: the bytes its connections' peers had acknowledged (written less
// what the send queues still held), over time.
//
// A report is made after the server read what its acknowledgements covered,
// and reaches the client beside later acknowledgements. It may trail them by
// the server's scheduling and its report period (the slack), by the path's
// queue (a report held back until its predecessor is acknowledged waits for
// that acknowledgement behind the upload's data on its way, so it may miss
// about what was in flight), and by what the server acknowledged but had not read
// yet. That last is what arrived within the server's reading lag: no more than
// what the connections carried in the half second before (plus a small window
// each), whatever their number, where a fixed allowance per connection grew
// past anything a stage carries once there were many.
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
};

class UploadReportFloor {
 public:
  // What the server may have acknowledged but not read: what arrived within
  // this long, and this much on each connection (a receive window it may
  // leave unread at first).
  static constexpr int64_t kReadingLagMicros = 500000;
  static constexpr uint64_t kUnreadPerConnection = 64u << 10;

  // `slackMicros`: how far a report may trail the acknowledgements it covers
  // (the server's scheduling and report period).
  explicit UploadReportFloor(int64_t slackMicros) : slack_(slackMicros) {}

  // The least a report that arrived since the latest sample may count, with
  // `connections` whose delivery is known; none while no sample is old enough
  // to hold it to (or the bound is no bound). Call before add() of the sample
  // that follows the report.
  std::optional<uint64_t> least(size_t connections) const;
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
