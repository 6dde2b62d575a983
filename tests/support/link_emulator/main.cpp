// tachymark-link-emulator: an emulated network path (delay, bottleneck rate,
// drop-tail queue, random loss) between the network namespace it runs in (the
// client side) and one it makes (the server side), for tests and benchmarks.
// It refuses to run where it could reach anything but its own namespaces.
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Forwarder.h"
#include "LinkStats.h"
#include "Namespaces.h"
#include "Options.h"

namespace {

using namespace Quarn::LinkEmulator;

constexpr const char* kClientAddress = "10.200.0.1";
constexpr const char* kServerAddress = "10.200.0.2";
constexpr const char* kDeviceName = "tmlink0";
constexpr const char* kShimName = "libtachymark-cc-shim.so";
constexpr int kStatusTimeLimit = 124;
constexpr int kStatusFailed = 125;
constexpr Nanos kMillisecond = 1000000;
// A command asked to end gets this long before it is killed.
constexpr Nanos kEndGrace = 3000 * kMillisecond;
// The forwarder may fall this far behind before its ring has no room.
constexpr Nanos kRingLateness = 50 * kMillisecond;

int fail(const std::string& message) {
  std::fprintf(stderr, "tachymark-link-emulator: %s\n", message.c_str());
  return kStatusFailed;
}

std::string ownDirectory() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  std::string self(path, static_cast<size_t>(length));
  return self.substr(0, self.rfind('/'));
}

// Whether this kernel lets a socket take `name`, as the shim will ask it to.
bool congestionControlAvailable(const std::string& name) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.c_str(),
                             static_cast<socklen_t>(name.size())) == 0;
  close(fd);
  return ok;
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kStatusFailed;
}

// Forks `words` (run with execvp), in the network namespace `ns` when it is not
// -1, in a process group of its own when `ownGroup`. The signals the emulator
// holds for itself are given back to the child.
pid_t spawn(const std::vector<std::string>& words, int ns, bool ownGroup) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child > 0 && ownGroup) setpgid(child, child);  // before anyone signals the group
  if (child != 0) return child;
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (ownGroup) setpgid(0, 0);
  if (ns >= 0 && setns(ns, 0) != 0) {
    std::fprintf(stderr, "tachymark-link-emulator: entering the server namespace: %s\n",
                 std::strerror(errno));
    _exit(kStatusFailed);
  }
  execvp(argv[0], argv.data());
  std::fprintf(stderr, "tachymark-link-emulator: cannot run %s: %s\n", argv[0],
               std::strerror(errno));
  _exit(127);
}

// Runs `action` with this process in the network namespace `ns`, then returns to `home`.
template <typename Action>
auto inNamespace(int ns, int home, Action action) {
  std::string ignored;
  enterNetworkNamespace(ns, ignored);
  auto result = action();
  enterNetworkNamespace(home, ignored);
  return result;
}

struct Child {
  pid_t pid = -1;
  bool running = false;
  int status = 0;  // decoded, once it ended
};

class Run {
 public:
  Run(Forwarder& forwarder, int signals) : forwarder_(forwarder), signals_(signals) {}

  Child client;
  Child server;
  bool interrupted = false;  // SIGTERM, SIGINT or SIGHUP asked the emulator to end

  // Forwards until `deadline`, reaping children and noting stop signals as
  // they come, or until a signal comes. False when the forwarder failed.
  bool forwardUntil(Nanos deadline) {
    if (forwarder_.run(deadline) == Forwarder::Wake::kFailed) return false;
    takeSignals();
    return true;
  }

  // Forwards while `child` runs, until `deadline`, and (when `interruptible`)
  // until a stop signal comes.
  bool forwardWhile(const Child& child, Nanos deadline, bool interruptible) {
    while (child.running && monotonicNow() < deadline && !(interruptible && interrupted)) {
      if (!forwardUntil(deadline)) return false;
    }
    return true;
  }

  // Asks `child` (its whole group when `group`) to end, kills it after the
  // grace, and reaps it; the link keeps forwarding meanwhile.
  bool end(Child& child, bool group) {
    if (child.pid <= 0) return true;
    const pid_t target = group ? -child.pid : child.pid;
    if (child.running) {
      kill(target, SIGTERM);
      if (!forwardWhile(child, monotonicNow() + kEndGrace, false)) return false;
    }
    // Whatever is left: the child itself, or what its group started. A reaped
    // child's id is not signalled: it may be another process's by now.
    if (child.running || group) kill(target, SIGKILL);
    return forwardWhile(child, monotonicNow() + kEndGrace, false);
  }

 private:
  void takeSignals() {
    signalfd_siginfo info{};
    while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD) interrupted = true;
    }
    int status = 0;
    for (pid_t done; (done = waitpid(-1, &status, WNOHANG)) > 0;) {
      for (Child* child : {&client, &server}) {
        if (child->running && child->pid == done) {
          child->running = false;
          child->status = decodeStatus(status);
        }
      }
    }
  }

  Forwarder& forwarder_;
  int signals_;
};

void exportEnvironment(const Options& options, int clientNs, int serverNs) {
  const std::string self = "/proc/" + std::to_string(getpid()) + "/fd/";
  setenv("TACHYMARK_LINK_CLIENT", kClientAddress, 1);
  setenv("TACHYMARK_LINK_SERVER", kServerAddress, 1);
  setenv("TACHYMARK_LINK_CLIENT_NETNS", (self + std::to_string(clientNs)).c_str(), 1);
  setenv("TACHYMARK_LINK_SERVER_NETNS", (self + std::to_string(serverNs)).c_str(), 1);
  if (options.congestionControl.empty()) return;
  setenv("TACHYMARK_LINK_CC", options.congestionControl.c_str(), 1);
  std::string preload = ownDirectory() + "/" + kShimName;
  const char* earlier = std::getenv("LD_PRELOAD");
  if (earlier && *earlier) preload += std::string(" ") + earlier;
  setenv("LD_PRELOAD", preload.c_str(), 1);
}

bool setSysctls(const Options& options, std::string& error) {
  return (options.tcpWmem.empty() || writeSysctl("net/ipv4/tcp_wmem", options.tcpWmem, error)) &&
         (options.tcpRmem.empty() || writeSysctl("net/ipv4/tcp_rmem", options.tcpRmem, error));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const ParseOutcome parsed = parseOptions(argc, argv, options);
  if (parsed.helpRequested) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (!parsed.ok) return fail(parsed.error + " (see --help)");

  std::string others;
  if (!onlyLoopback(others)) {
    return fail("this network namespace has interfaces besides lo (" + others +
                "): run the emulator in one of its own, as with unshare -rn");
  }
  if (!options.congestionControl.empty()) {
    if (!congestionControlAvailable(options.congestionControl)) {
      return fail("sockets cannot take the congestion control " + options.congestionControl +
                  " here (see /proc/sys/net/ipv4/tcp_available_congestion_control)");
    }
    if (access((ownDirectory() + "/" + kShimName).c_str(), R_OK) != 0) {
      return fail(std::string("--cc needs ") + kShimName + " beside the emulator");
    }
  }
  // Wake-ups as close to their deadlines as the kernel can make them.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  // The signals come through a descriptor the forwarding loop watches.
  sigset_t held;
  sigemptyset(&held);
  for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&held, signal);
  sigprocmask(SIG_BLOCK, &held, nullptr);
  const int signals = signalfd(-1, &held, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals < 0) return fail(std::string("signalfd: ") + std::strerror(errno));

  // The server side first, in a namespace of its own, then back to this one.
  std::string error;
  const int clientNs = openNetworkNamespace(error);
  if (clientNs < 0 || !makeNetworkNamespace(error)) return fail(error);
  const int serverNs = openNetworkNamespace(error);
  const int serverTun =
      serverNs < 0 ? -1 : makeLinkEnd(kDeviceName, kServerAddress, kClientAddress, error);
  const bool serverReady = serverTun >= 0 && setSysctls(options, error);
  if (!enterNetworkNamespace(clientNs, error) || !serverReady) return fail(error);
  const int clientTun = makeLinkEnd(kDeviceName, kClientAddress, kServerAddress, error);
  if (clientTun < 0 || !setSysctls(options, error)) return fail(error);

  const ResolvedPath path = resolvePath(options);
  const Nanos interval = options.intervalMillis * kMillisecond;
  const auto timeLimit = static_cast<Nanos>(options.timeLimitSeconds * 1e9);
  const size_t expectedIntervals = std::min<Nanos>(timeLimit / interval + 2, 1 << 20);
  Direction up(path.up, options.seed, Direction::ringBytesFor(path.up, kRingLateness));
  Direction down(path.down, options.seed ^ 0x5DEECE66Dull,
                 Direction::ringBytesFor(path.down, kRingLateness));
  const Nanos origin = monotonicNow();
  if (!options.scheduleFromData) {
    up.startSchedule(origin);
    down.startSchedule(origin);
  }
  const Nanos deadline = origin + timeLimit;
  DirectionStats upStats(origin, interval, expectedIntervals);
  DirectionStats downStats(origin, interval, expectedIntervals);
  Forwarder forwarder({clientTun, serverTun, &up, &upStats},
                      {serverTun, clientTun, &down, &downStats}, signals);
  if (!forwarder.ready(error)) return fail(error);

  exportEnvironment(options, clientNs, serverNs);
  Run run(forwarder, signals);
  int status = kStatusFailed;
  bool forwarding = true;
  if (!options.serverCommand.empty()) {
    run.server.pid = spawn({"/bin/sh", "-c", options.serverCommand}, serverNs, true);
    if (run.server.pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
    run.server.running = true;
  }
  // The client starts once the server listens where it was asked to.
  const auto serverListens = [&] {
    return inNamespace(serverNs, clientNs, [&] {
      for (uint16_t port : options.waitListenPorts) {
        if (!tcpListening(port)) return false;
      }
      return true;
    });
  };
  bool listening = serverListens();
  while (!listening && forwarding && run.server.running && !run.interrupted &&
         monotonicNow() < deadline) {
    forwarding = run.forwardUntil(std::min(deadline, monotonicNow() + 5 * kMillisecond));
    listening = serverListens();
  }
  if (!listening) {
    std::fprintf(stderr,
                 "tachymark-link-emulator: nothing listens on the server side's port %u: %s\n",
                 options.waitListenPorts.front(),
                 options.serverCommand.empty() ? "there is no server command"
                 : !run.server.running         ? "the server command has ended"
                 : run.interrupted             ? "a signal came"
                                               : "the time limit is reached");
    status = monotonicNow() >= deadline ? kStatusTimeLimit : kStatusFailed;
  } else {
    run.client.pid = spawn(options.clientCommand, -1, false);
    run.client.running = run.client.pid > 0;
    if (run.client.pid < 0) {
      std::fprintf(stderr, "tachymark-link-emulator: fork: %s\n", std::strerror(errno));
      run.client.status = kStatusFailed;
    }
    forwarding = run.forwardWhile(run.client, deadline, true);
    if (forwarding && run.client.running) {
      std::fprintf(stderr, "tachymark-link-emulator: %s: ending the client command\n",
                   run.interrupted ? "a signal came" : "the time limit is reached");
      forwarding = run.end(run.client, false);
      status = run.interrupted ? run.client.status : kStatusTimeLimit;
    } else {
      status = run.client.status;
    }
  }
  if (forwarding) forwarding = run.end(run.server, true);
  if (!forwarding) {
    forwarder.ready(error);
    std::fprintf(stderr, "tachymark-link-emulator: forwarding failed: %s\n", error.c_str());
    status = kStatusFailed;
  }
  const Nanos end = monotonicNow();
  upStats.extendTo(end);
  downStats.extendTo(end);

  if (!options.statsPath.empty()) {
    StatsReport report;
    report.interval = interval;
    report.duration = end - origin;
    report.clientAddress = kClientAddress;
    report.serverAddress = kServerAddress;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    report.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const uint64_t serverDrops =
        inNamespace(serverNs, clientNs, [] { return transmitDrops(kDeviceName); });
    report.directions = {{"up", path.up, &upStats, transmitDrops(kDeviceName)},
                         {"down", path.down, &downStats, serverDrops}};
    for (auto [entry, direction] :
         {std::pair{&report.directions[0], &up}, std::pair{&report.directions[1], &down}}) {
      Nanos start = 0;
      entry->scheduleStarted = direction->scheduleStart(start);
      entry->scheduleStart = start > origin ? start - origin : 0;
    }
    std::ofstream file(options.statsPath, std::ios::trunc);
    writeStatsJson(file, report);
    if (!file.flush()) {
      std::fprintf(stderr, "tachymark-link-emulator: cannot write %s\n", options.statsPath.c_str());
      if (status == 0) status = kStatusFailed;
    }
  }
  return status;
}
