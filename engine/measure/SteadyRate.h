// The speed a finished transfer held once its ramp was over: the figure a
// download or upload stage reports as its result.
//
// A transfer over a real path starts slowly (TCP slow start, connections still
// opening) and, on a long path, that ramp takes a second or more; bytes over
// the whole stage would put it into the figure. Once the path is full the
// bytes counted still come in bursts: after a loss a connection's data waits
// in the kernel until the gap is filled, then arrives at once, so the rate
// between any two moments can be far above or below what the path carried.
// So the ramp is cut off where the samples first reach nine tenths of the
// typical rate of the stage's second half, and the figure is the median of the
// rates from each of the first five samples past the ramp to each of the last
// five (the end among them): each is what the path carried over nearly the
// whole rest of the stage, and a gap or a burst at one of those moments moves
// only a few of them.
#pragma once

#include <cstdint>
#include <deque>

#include "engine/measure/Reading.h"

namespace Quarn {

// Bytes per second. `samples` are the calculator's (in order), `bytes` and
// `elapsed` (µs) the stage's totals at its end. With fewer than three usable
// samples it is bytes over elapsed; 0 without elapsed time.
int64_t steadyRate(const std::deque<ThroughputSample>& samples, uint64_t bytes, int64_t elapsed);

}  // namespace Quarn
