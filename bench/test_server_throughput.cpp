// How fast the test server moves data on loopback, and how closely its pacing
// holds a rate: the server must never be what limits a measurement.
//
//   bench_test_server_throughput [path/to/tachymark-test-server] [seconds]
//
// Without a path it looks for ../tests/tachymark-test-server beside this program.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/support/BareClient.h"
#include "bench/support/ChildProcess.h"

using Quarn::Bench::ServerProcess;
using Quarn::Bench::transfer;

namespace {

double gigabits(int port, bool upload, int connections, double duration) {
  return transfer(port, upload, connections, duration).rate() * 8 / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string path =
      argc > 1 ? std::string(argv[1])
               : Quarn::Bench::programDirectory() + "/../tests/tachymark-test-server";
  const double duration = argc > 2 ? std::atof(argv[2]) : 2.0;

  ServerProcess server;
  if (!server.start(path, {})) {
    std::fprintf(stderr, "cannot start %s\n", path.c_str());
    return 1;
  }
  std::printf("%-34s %10s\n", "case", "Gbit/s");
  for (int connections : {1, 4}) {
    std::printf("download, %d connection%-10s %10.2f\n", connections, connections > 1 ? "s" : "",
                gigabits(server.port(), false, connections, duration));
    std::printf("upload, %d connection%-12s %10.2f\n", connections, connections > 1 ? "s" : "",
                gigabits(server.port(), true, connections, duration));
  }
  server.stop();

  // Pacing: the rate reached against the rate asked, one connection each way.
  for (const char* rate : {"100M", "1G"}) {
    ServerProcess paced;
    if (!paced.start(path, {"--pacing-rate", rate})) return 1;
    const double asked = std::atof(rate) * (rate[std::strlen(rate) - 1] == 'G' ? 1.0 : 1e-3);
    const double down = gigabits(paced.port(), false, 1, duration);
    const double up = gigabits(paced.port(), true, 1, duration);
    std::printf("paced %-5s download %6.3f (%+5.1f%%), upload %6.3f (%+5.1f%%)\n", rate, down,
                (down / asked - 1) * 100, up, (up / asked - 1) * 100);
  }
  return 0;
}
