#pragma once

#include <cstdint>
#include <vector>

// The least a client can do against the test server: blocking sockets, plain
// lines, one thread per connection and no measurement machinery. Its figures
// are what the machine and the server allow, the yardstick for tachymark's.
namespace Quarn::Bench {

struct Transfer {
  uint64_t bytes = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? static_cast<double>(bytes) / seconds : 0; }
};

// What `connections` connections move for `seconds` (bytes per second in rate()).
Transfer transfer(int port, bool upload, int connections, double seconds);

// Round trips of `count` "PING" lines over one connection, in microseconds;
// empty when the connection fails.
std::vector<double> pingRoundTrips(int port, int count);

double median(std::vector<double> values);

}  // namespace Quarn::Bench
