// tachymark-test-server: the line-protocol peer of the engine and end-to-end
// tests and the benchmarks. Loopback only; ends by itself after its time limit.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "Listener.h"
#include "Options.h"
#include "PacketLoss.h"
#include "Session.h"
#include "platform/Process.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"

namespace {

using namespace Quarn;
using namespace Quarn::LineServer;

constexpr size_t kDownloadBlock = 4 << 20;

// Ends the process when standard input reaches its end: the test helper keeps
// a pipe open there, so a test that dies takes its server with it.
class StdinWatch : public Runnable {
 public:
  explicit StdinWatch(std::shared_ptr<ConnectionLog> log) : log_(std::move(log)) {}
  void run() override {
    char buffer[256];
    for (;;) {
      ssize_t got = read(0, buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    log_->write(0, "end", "stdin");
    exitProcess(0);
  }

 private:
  std::shared_ptr<ConnectionLog> log_;
};

std::shared_ptr<const std::vector<char>> makeDownloadData() {
  // Random bytes, so that no decoder mistakes the data for a reply.
  auto data = std::make_shared<std::vector<char>>(kDownloadBlock);
  std::mt19937 generator(20240611u);
  for (size_t i = 0; i + 4 <= data->size(); i += 4) {
    uint32_t value = generator();
    std::memcpy(data->data() + i, &value, 4);
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options options;
  ParseOutcome parsed = parseOptions(argc, argv, options);
  if (parsed.helpRequested) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (!parsed.ok) {
    std::fprintf(stderr, "tachymark-test-server: %s (see --help)\n", parsed.error.c_str());
    return 2;
  }

  // Every thread inherits the mask; the main thread waits for these signals alone.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto clock = std::make_shared<Posix::SystemClock>();
  auto threads = std::make_shared<Posix::ThreadFactory>();
  auto context = std::make_shared<ServerContext>();
  context->options = options;
  context->clock = clock;
  context->threads = threads;
  context->log = std::make_shared<ConnectionLog>(options.logPath, clock);
  if (context->log->failed()) {
    std::fprintf(stderr, "tachymark-test-server: cannot open the log %s\n",
                 options.logPath.c_str());
    return 2;
  }
  context->downloadData = makeDownloadData();
  context->uploads = std::make_shared<UploadTallies>();
  context->loss = std::make_shared<LossRegistry>();
  context->keys = std::make_shared<KeyRing>();

  BoundSockets sockets;
  std::string error;
  if (!bindSockets(options.addresses, options.port, !options.refuseConnections, sockets, error)) {
    std::fprintf(stderr, "tachymark-test-server: %s\n", error.c_str());
    return 2;
  }

  auto connectionCount = std::make_shared<std::atomic<uint64_t>>(0);
  if (!options.refuseConnections) {
    for (int fd : sockets.tcp) {
      startThread(*threads, std::make_shared<Acceptor>(fd, context, connectionCount, threads));
    }
  }
  for (int fd : sockets.udp) {
    startThread(*threads, std::make_shared<UdpResponder>(fd, context->loss, context->log,
                                                         options.udpDropEvery, options.echoTime));
  }
  context->log->write(0, "listen", std::to_string(sockets.port));
  std::printf("%u\n", static_cast<unsigned>(sockets.port));
  std::fflush(stdout);
  if (options.exitOnStdinEof) startThread(*threads, std::make_shared<StdinWatch>(context->log));

  uint64_t deadline = clock->monotonicNow() + options.timeLimitSeconds * 1000000;
  for (;;) {
    uint64_t now = clock->monotonicNow();
    if (now >= deadline) {
      context->log->write(0, "end", "time-limit");
      break;
    }
    uint64_t left = deadline - now;
    timespec wait{static_cast<time_t>(left / 1000000), static_cast<long>((left % 1000000) * 1000)};
    int signal = sigtimedwait(&stopSignals, nullptr, &wait);
    if (signal > 0) {
      context->log->write(0, "end", "signal");
      break;
    }
  }
  // Session threads may still be running: end without running destructors.
  exitProcess(0);
}
