// The forwarding loop: one thread that reads the packets each TUN device sends,
// hands them to their direction, and writes each to the other device when it
// is due. Due times are absolute on CLOCK_MONOTONIC (each wait is the time left
// to the next, with a nanosecond time-out), so a late wake-up delays one
// delivery and never shifts the ones after it.
#pragma once

#include "LinkPath.h"
#include "LinkStats.h"

namespace Quarn::LinkEmulator {

// Now on CLOCK_MONOTONIC.
Nanos monotonicNow();

struct Side {
  int from;  // the TUN device whose sent packets travel this way
  int to;    // the TUN device they are delivered to
  Direction* direction;
  DirectionStats* stats;
};

class Forwarder {
 public:
  // `wake` is a descriptor (a signalfd) whose readiness ends run() early.
  Forwarder(Side up, Side down, int wake);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // False, with `error`, when the loop's descriptors could not be made.
  bool ready(std::string& error) const;

  enum class Wake { kDeadline, kWake, kFailed };
  // Forwards until `deadline` (monotonic) or until `wake` is readable.
  Wake run(Nanos deadline);

 private:
  void deliverDue(Side& side, Nanos now);
  // Reads what `side.from` has, a batch at most; false on an error of the device.
  bool readAll(Side& side);

  Side up_;
  Side down_;
  int wake_;
  int epoll_ = -1;
  Nanos spinUntil_ = 0;  // the due time a long wait woke early for
  std::string error_;
};

}  // namespace Quarn::LinkEmulator
