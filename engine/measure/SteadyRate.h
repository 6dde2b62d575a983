// The speed a finished transfer held once its ramp was over: the figure a
// download or upload stage reports as its result.
//
// A transfer over a real path starts slowly (TCP slow start, connections still
// opening, the first seconds of small writes) and, on a long path, that ramp
// takes a second or more; bytes over the whole stage would put it into the
// figure. So the ramp is cut off where the transfer first reaches the rate it
// then goes on to carry, judged against the rate that follows: the first
// stretch whose rate the next one does not exceed by more than a ninth. A rate
// that rises after such a stretch is the path's, unless the stage itself made
// it rise: a connection it opened then (when the connections it had before
// carried little of the rise), or writes that began to grow where they had
// held the transfer back. The figure is what was carried from the ramp's end to
// the stage's end, so a path that gets faster or slower during the stage counts
// as it carried.
//
// The counts come in bursts that the path never carried: after a loss, a
// connection's data waits in the kernel until the gap is filled, then arrives
// at once. The stage's samples add what the kernels hold, so such bursts are
// rare, but they are spread back over the gap before them here, a gap at the
// very end (nothing counted any more) is left out, and the figure starts from
// the middle of three points near the ramp's end (or the clock's start itself,
// which is exact), so that one point inside a gap moves nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "engine/measure/Reading.h"

namespace Quarn {

// One connection of a stage, for telling the stage's own ramps from the path's.
struct ConnectionRamp {
  int64_t started = 0;  // µs of the stage's clock when its transfer began (0 or less: before it)
  // µs of the stage's clock when its writes began to grow, where their small
  // size had held the transfer back (its send queue ran empty); -1: never.
  int64_t writesGrew = -1;
  // What it had carried at each of the transfer's points, in their order.
  std::vector<uint64_t> carried;
};

struct SteadyRateInput {
  // The transfer's counts over time (elapsed µs and bytes), in order; the
  // calculator's trace, or its samples.
  std::vector<ThroughputSample> points;
  uint64_t bytes = 0;   // the stage's totals at its end
  int64_t elapsed = 0;  // µs
  // Each connection's share of the points (may be empty: then every rise after
  // a steady stretch is the path's).
  std::vector<ConnectionRamp> connections;
  // How soon after a connection begins its transfer the rise it makes shows:
  // a few round trips of its slow start.
  int64_t rampAllowance = 500000;
};

// Bytes per second. With fewer than three usable points it is bytes over
// elapsed; 0 without elapsed time.
int64_t steadyRate(const SteadyRateInput& input);
// The same over a calculator's samples alone.
int64_t steadyRate(const std::deque<ThroughputSample>& samples, uint64_t bytes, int64_t elapsed);

}  // namespace Quarn
