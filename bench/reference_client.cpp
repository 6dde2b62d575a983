// The bare reference client, as a process of its own so that its CPU time and
// memory are measured the same way as tachymark's.
//
//   bench_reference_client PORT download|upload CONNECTIONS SECONDS   prints bytes and seconds
//   bench_reference_client PORT ping COUNT                            prints the median round trip
//   in µs
#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/support/BareClient.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 2 ? argv[2] : "";
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  if (port > 0 && (mode == "download" || mode == "upload") && argc == 5) {
    const int connections = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    if (connections < 1 || seconds <= 0) return 2;
    const auto moved = Quarn::Bench::transfer(port, mode == "upload", connections, seconds);
    std::printf("%" PRIu64 " %.6f\n", moved.bytes, moved.seconds);
    return moved.bytes > 0 ? 0 : 1;
  }
  if (port > 0 && mode == "ping" && argc == 4) {
    const int count = std::atoi(argv[3]);
    if (count < 1) return 2;
    const auto trips = Quarn::Bench::pingRoundTrips(port, count);
    if (static_cast<int>(trips.size()) != count) return 1;
    std::printf("%.3f\n", Quarn::Bench::median(trips));
    return 0;
  }
  std::fprintf(stderr,
               "usage: %s PORT download|upload CONNECTIONS SECONDS\n"
               "       %s PORT ping COUNT\n",
               argv[0], argv[0]);
  return 2;
}
