// The link emulator against the tools that measure paths: ping for its delay,
// iperf3 for its rate, its queue and its loss, on a 100 Mbit/s path with 10 ms
// each way and a one-BDP queue (250 kB, 20 ms at the rate). Each run is a few
// seconds long inside a user and network namespace of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/platform/Deadline.h"
#include "support/platform/Prerequisites.h"
#include "support/platform/StrictJson.h"
#include "support/platform/TempDirectory.h"

namespace Quarn::Testing {
namespace {

constexpr double kRate = 100e6;
constexpr double kOneWayMillis = 10;
constexpr double kRoundTripMillis = 2 * kOneWayMillis;
constexpr double kQueueBytes = kRate / 8 * kRoundTripMillis / 1000;  // one BDP
// TCP payload per 1500-byte IP packet with timestamps: 1500 - 20 - 20 - 12.
constexpr double kGoodputCeiling = kRate * 1448 / 1500;

struct EmulatorRun {
  int status = -1;
  bool timedOut = false;
  double seconds = 0;
  std::string err;
  std::optional<JsonValue> stats;
};

// Runs `words` inside `unshare -rn`, in `directory`, standard error kept.
EmulatorRun runInNamespace(const TempDirectory& directory, std::vector<std::string> words) {
  words.insert(words.begin(), {"unshare", "-rn"});
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string errPath = directory.file("emulator.err");
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(directory.path().c_str()) != 0) _exit(126);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  EmulatorRun run;
  run.status = reapChild(child, Millis(60000), &run.timedOut);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.err = directory.read("emulator.err");
  std::string error;
  run.stats = parseStrictJson(directory.read("stats.json"), &error);
  return run;
}

// Runs the emulator with `options`, the server command `server` and the client
// script `script` (run by sh in `directory`), and reads its counts.
EmulatorRun runEmulator(const TempDirectory& directory, const std::vector<std::string>& options,
                        const std::string& server, const std::string& script) {
  // The options given come after the bound, so that they may shorten it.
  std::vector<std::string> words = {TACHYMARK_LINK_EMULATOR_PATH, "--time-limit", "40", "--stats",
                                    directory.file("stats.json")};
  words.insert(words.end(), options.begin(), options.end());
  if (!server.empty()) words.insert(words.end(), {"--server", server});
  words.insert(words.end(), {"--", "/bin/sh", "-c", script});
  return runInNamespace(directory, words);
}

// The client script's file, parsed as JSON (iperf3 -J).
JsonValue jsonFile(const TempDirectory& directory, const std::string& name) {
  std::string error;
  auto value = parseStrictJson(directory.read(name), &error);
  EXPECT_TRUE(value) << name << ": " << error << "\n" << directory.read(name);
  return value ? *value : JsonValue{};
}

// Round-trip times in milliseconds of ping's reply lines, in order.
std::vector<double> pingTimes(const std::string& output) {
  std::vector<double> times;
  const std::regex line("time=([0-9.]+) ms");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
       it != std::sregex_iterator(); ++it) {
    times.push_back(std::stod((*it)[1]));
  }
  return times;
}

// The summary's minimum, printed to the microsecond ("rtt min/avg/max/mdev = a/b/c/d ms").
double pingMinimum(const std::string& output) {
  std::smatch match;
  if (!std::regex_search(output, match, std::regex("= ([0-9.]+)/"))) return -1;
  return std::stod(match[1]);
}

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A direction's count `key` per interval.
std::vector<double> series(const JsonValue& stats, const std::string& direction,
                           const std::string& key) {
  std::vector<double> values;
  for (const JsonValue& interval : stats.at(direction + ".intervals").elements) {
    values.push_back(interval.at(key).number());
  }
  return values;
}

double sum(const std::vector<double>& values, size_t from, size_t to) {
  double total = 0;
  for (size_t i = from; i < std::min(to, values.size()); ++i) total += values[i];
  return total;
}

// Neither the kernel nor the forwarder may drop what the path did not.
void expectOnlyThePathDropped(const JsonValue& stats) {
  for (const char* direction : {"up", "down"}) {
    const std::string totals = std::string(direction) + ".totals.";
    EXPECT_EQ(stats.at(totals + "kernel_dropped").integer(), 0) << direction;
    EXPECT_EQ(stats.at(totals + "dropped_forwarder").integer(), 0) << direction;
  }
}

class LinkEmulatorValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    TACHYMARK_REQUIRE(kUserNamespace);
    TACHYMARK_REQUIRE(kTun);
    TACHYMARK_REQUIRE(kPing);
    TACHYMARK_REQUIRE(kIperf3);
    ASSERT_FALSE(directory_.path().empty());
  }

  const std::vector<std::string> path_ = {"--rate", "100M", "--delay", "10", "--queue-bdp", "1"};
  TempDirectory directory_{"tachymark-emulator"};
};

// A transfer's flights in slow start: the goodput of runs of intervals that
// carry some, each starting at least half a round trip after the one before
// (a flight is sent when the one before is acknowledged), told apart by at
// least `gap` intervals that carry none.
struct Flight {
  size_t start;  // its first interval
  double bytes;
};

std::vector<Flight> flightsFrom(const std::vector<double>& goodput, size_t first, size_t gap,
                                size_t halfRoundTrip, size_t count) {
  std::vector<Flight> flights;
  size_t quiet = gap;
  for (size_t i = first; i < goodput.size(); ++i) {
    if (goodput[i] <= 0) {
      ++quiet;
      continue;
    }
    const bool fresh =
        quiet >= gap && (flights.empty() || i - flights.back().start >= halfRoundTrip);
    quiet = 0;
    if (fresh) {
      if (flights.size() == count) break;
      flights.push_back({i, 0});
    }
    flights.back().bytes += goodput[i];
  }
  return flights;
}

// The largest lateness of the emulator's deliveries in both directions over
// intervals [from, to), in milliseconds.
double largestLateness(const JsonValue& stats, size_t from, size_t to) {
  double largest = 0;
  for (const char* direction : {"up", "down"}) {
    const std::vector<double> late = series(stats, direction, "max_late_ms");
    for (size_t i = from; i < std::min(to, late.size()); ++i) largest = std::max(largest, late[i]);
  }
  return largest;
}

// On a busy machine the forwarder does not always run when a packet is due:
// it writes deliveries late (it counts how late: max_late_ms), and it reads
// packets late, so that the bottleneck idles (wire_idle_ms) and bursts that
// came at once overflow the queue. Figures that lateness can only spoil are
// judged against the emulator's own counts of it; timings that it shifts in
// ways no count shows (a ping waiting, unread, for the forwarder) are measured
// again on a new run when they fail, up to kAttempts runs, and a wrong
// emulator fails them every time. Each failure names the lateness.
constexpr int kAttempts = 3;

// One run of the emulator and its checks: strict ones fail the test at once;
// the timings that only lateness may have spoiled go into `timing`, each with
// what it saw.
using Attempt = std::function<void(std::vector<std::string>& timing)>;

// The lateness of a whole run, for the failure messages.
std::string lateness(const EmulatorRun& run) {
  if (!run.stats) return "no counts";
  const size_t intervals = run.stats->at("up.intervals").elements.size();
  return "the emulator up to " + std::to_string(largestLateness(*run.stats, 0, intervals)) +
         " ms late, " + std::to_string(run.stats->at("cpu_seconds").number()) + " s of CPU in " +
         std::to_string(run.seconds) + " s";
}

// Runs `attempt` until its timings are right, at most kAttempts times.
void untilOnTime(const Attempt& attempt) {
  std::string history;  // each attempt's timing failures
  for (int n = 1; n <= kAttempts; ++n) {
    SCOPED_TRACE("attempt " + std::to_string(n));
    std::vector<std::string> timing;
    attempt(timing);
    if (::testing::Test::HasFatalFailure() || timing.empty()) return;
    history += "\nattempt " + std::to_string(n) + ":";
    for (const std::string& failure : timing) history += "\n  " + failure;
  }
  ADD_FAILURE() << "the path's timing was off in each of " << kAttempts << " runs:" << history;
}

TEST_F(LinkEmulatorValidation, IdleRoundTripRateAndSlowStartMatchThePath) {
  std::vector<std::string> options = path_;
  options.insert(options.end(), {"--cc", "cubic", "--interval", "1", "--wait-listen", "5201"});
  untilOnTime([&](std::vector<std::string>& timing) {
    const EmulatorRun run =
        runEmulator(directory_, options, "exec iperf3 -s -1 >/dev/null 2>&1",
                    "ping -c 20 -i 0.02 $TACHYMARK_LINK_SERVER > ping.txt && "
                    "iperf3 -c $TACHYMARK_LINK_SERVER -t 4 -O 1 -J > iperf.json");
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(run.stats) << run.err;
    const JsonValue& stats = *run.stats;
    expectOnlyThePathDropped(stats);

    // The emulator delivers at absolute deadlines, never early: no reply comes
    // before 2 x delay, however busy the machine. The fastest of 20 shows its
    // own cost (two forwarder hops and ping's stack time, about 0.1 ms on an
    // idle machine), given 0.5 ms; a quarter of them must come within 1 ms
    // (on an idle machine all do; a ping that waits, unread, for a late
    // forwarder takes longer).
    const std::string ping = directory_.read("ping.txt");
    const double fastest = pingMinimum(ping);
    std::vector<double> times = pingTimes(ping);
    std::sort(times.begin(), times.end());
    const double quarter = times.size() >= 20 ? times[times.size() / 4] : -1;
    EXPECT_GE(fastest, kRoundTripMillis) << ping;
    if (fastest > kRoundTripMillis + 0.5 || quarter < 0 || quarter > kRoundTripMillis + 1.0) {
      timing.push_back("ping: fastest " + std::to_string(fastest) + " ms (at most " +
                       std::to_string(kRoundTripMillis + 0.5) + "), a quarter within " +
                       std::to_string(quarter) + " ms (at most " +
                       std::to_string(kRoundTripMillis + 1.0) + ")");
    }

    // The transfer begins in the first millisecond that carries its initial
    // window (iperf3's commands before it are a few hundred bytes), or in the
    // interval before it that holds the window's first packets.
    const std::vector<double> goodput = series(stats, "up", "goodput_bytes");
    size_t start = 0;
    while (start < goodput.size() && goodput[start] < 4000) ++start;
    while (start > 0 && goodput[start - 1] > 0) --start;
    ASSERT_LT(start + 3600, goodput.size());

    // Past the first second the link is full whenever its bottleneck has
    // something to send: from 1.5 s to 3.5 s the emulator's goodput over the
    // time its bottleneck was busy is the ceiling (1448/1500 of the rate), to
    // 0.5 %. On an idle machine the bottleneck never idles there; on a busy
    // one it idles while the forwarder is late, never because of the path.
    const std::vector<double> idle = series(stats, "up", "wire_idle_ms");
    const double windowMillis = 2000;
    const double idleMillis = sum(idle, start + 1500, start + 3500);
    const double carried = sum(goodput, start + 1500, start + 3500) * 8;
    EXPECT_LE(carried / (windowMillis / 1000), kGoodputCeiling * 1.005);
    EXPECT_NEAR(carried / ((windowMillis - idleMillis) / 1000), kGoodputCeiling,
                0.005 * kGoodputCeiling)
        << "the bottleneck idled " << idleMillis << " ms of " << windowMillis
        << " ms; the emulator was up to " << largestLateness(stats, start + 1500, start + 3500)
        << " ms late";

    // iperf3's receiver counted what the emulator delivered over its own
    // measurement (the 4 s after the omitted first one), to 0.5 % and what
    // deliveries written late at its two ends move across them.
    const JsonValue iperf = jsonFile(directory_, "iperf.json");
    const double received = iperf.at("end.sum_received.bits_per_second").number();
    const double seconds = iperf.at("end.sum_received.seconds").number();
    const size_t from = start + 1000;
    // Its span may end a few ms after the emulator's last interval, which
    // delivered nothing more.
    const size_t to = std::min(from + static_cast<size_t>(seconds * 1000), goodput.size());
    const double delivered = sum(goodput, from, to) * 8 / seconds;
    const double edges =
        largestLateness(stats, from - 20, from + 20) + largestLateness(stats, to - 20, to + 20);
    EXPECT_NEAR(received, delivered, (0.005 + edges / 1000 / seconds) * delivered)
        << "the emulator was up to " << edges << " ms late at the ends";
    EXPECT_LE(received, kGoodputCeiling * 1.005);
    // The shim set cubic on the client's socket, and the server's accepted one inherited it.
    EXPECT_EQ(iperf.at("end.sender_tcp_congestion").text, "cubic");
    EXPECT_EQ(iperf.at("end.receiver_tcp_congestion").text, "cubic");

    // Slow start: each round trip delivers twice the one before (10, 20, 40
    // packets), one round trip after it (a late forwarder adds a few ms). From
    // the fourth on, cubic's HyStart may leave slow start early, as the flights
    // begin to queue (4 ms of queue), so those are not judged; it leaves as
    // early when the forwarder delays acknowledgements by as much.
    const size_t rtt = static_cast<size_t>(kRoundTripMillis);
    const std::vector<Flight> flights = flightsFrom(goodput, start, 5, rtt / 2, 3);
    std::string shape;
    bool doubled = flights.size() == 3;
    for (size_t k = 0; k < flights.size(); ++k) {
      shape += " " + std::to_string(static_cast<long>(flights[k].bytes)) + " bytes at " +
               std::to_string(flights[k].start - start) + " ms;";
      if (k == 0) continue;
      const double ratio = flights[k].bytes / flights[k - 1].bytes;
      const size_t apart = flights[k].start - flights[k - 1].start;
      doubled =
          doubled && std::abs(ratio - 2.0) <= 0.3 && apart + 1 >= rtt && apart <= rtt + rtt / 2;
    }
    if (!doubled) {
      timing.push_back("slow start's flights:" + shape + " the emulator up to " +
                       std::to_string(largestLateness(stats, start, start + 3 * rtt)) +
                       " ms late then");
    }

    if (!timing.empty()) timing.push_back(lateness(run));
  });
}

TEST_F(LinkEmulatorValidation, AFullQueueAddsItsDrainTimeToTheRoundTrip) {
  std::vector<std::string> options = path_;
  options.insert(options.end(), {"--wait-listen", "5201"});
  untilOnTime([&](std::vector<std::string>& timing) {
    // UDP at 1.5 times the rate keeps the client's queue full.
    const EmulatorRun run =
        runEmulator(directory_, options, "exec iperf3 -s -1 >/dev/null 2>&1",
                    "iperf3 -c $TACHYMARK_LINK_SERVER -u -b 150M -l 1472 -t 3 -J > iperf.json & "
                    "sleep 1; ping -c 40 -i 0.02 $TACHYMARK_LINK_SERVER > ping.txt; wait");
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(run.stats) << run.err;
    expectOnlyThePathDropped(*run.stats);

    // A ping joins a queue that lacks at most one full packet of being full, so
    // it waits 8 x (queue - 1500) / rate to 8 x queue / rate: 19.88 to 20 ms.
    // Lateness only adds to that; a quarter of the pings must come within 1 ms
    // of it (on an idle machine the median does).
    const double drainMillis = kQueueBytes * 8 / kRate * 1000;
    const std::string ping = directory_.read("ping.txt");
    std::vector<double> times = pingTimes(ping);
    ASSERT_GE(times.size(), 20u) << ping;
    std::sort(times.begin(), times.end());
    EXPECT_GE(median(times), kRoundTripMillis + drainMillis - 0.3) << ping;
    const double quarter = times[times.size() / 4];
    if (quarter > kRoundTripMillis + drainMillis + 1.0) {
      timing.push_back("ping through the full queue: a quarter within " + std::to_string(quarter) +
                       " ms (at most " + std::to_string(kRoundTripMillis + drainMillis + 1.0) +
                       ")");
      timing.push_back(lateness(run));
    }
    const double fullest = run.stats->at("up.totals.max_queue_bytes").number();
    EXPECT_LE(fullest, kQueueBytes);
    EXPECT_GE(fullest, kQueueBytes - 1500);
    EXPECT_GT(run.stats->at("up.totals.dropped_queue").number(), 1000);
  });
}

TEST_F(LinkEmulatorValidation, RandomLossDropsTheSetShare) {
  untilOnTime([&](std::vector<std::string>& timing) {
    const EmulatorRun run = runEmulator(
        directory_, {"--delay", "1", "--up-loss", "2", "--seed", "3", "--wait-listen", "5201"},
        "exec iperf3 -s -1 >/dev/null 2>&1",
        "iperf3 -c $TACHYMARK_LINK_SERVER -u -b 60M -l 1472 -t 3 -J > iperf.json");
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(run.stats) << run.err;
    expectOnlyThePathDropped(*run.stats);
    // About 15000 datagrams: the binomial's standard deviation is 0.11 % of them.
    const double lost = run.stats->at("up.totals.dropped_loss").number();
    const double arrived = lost + run.stats->at("up.totals.packets").number();
    ASSERT_GT(arrived, 10000);
    const double share = 100 * lost / arrived;
    EXPECT_NEAR(share, 2.0, 0.5);
    EXPECT_EQ(run.stats->at("down.totals.dropped_loss").integer(), 0);
    // iperf3's receiver saw the same share missing: never less; more only when
    // the machine left its server no time to read its socket.
    const JsonValue iperf = jsonFile(directory_, "iperf.json");
    const double missing = iperf.at("end.sum.lost_percent").number();
    EXPECT_GE(missing, share - 0.5);
    if (missing > share + 0.5) {
      timing.push_back("iperf3 missed " + std::to_string(missing) + " % where the path dropped " +
                       std::to_string(share) + " %");
      timing.push_back(lateness(run));
    }
  });
}

// Whether the process whose id the file `name` holds is gone.
bool processGone(const TempDirectory& directory, const std::string& name) {
  const std::string text = directory.read(name);
  const long pid = std::strtol(text.c_str(), nullptr, 10);
  if (pid <= 0) return false;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

struct RunCase {
  std::string name;
  std::vector<std::string> options;
  std::string server;
  std::string script;
  int status;
  std::string message;  // in the emulator's standard error; empty: none expected
  double minSeconds;
  double maxSeconds;
};

class LinkEmulatorRuns : public LinkEmulatorValidation,
                         public ::testing::WithParamInterface<RunCase> {};

TEST_P(LinkEmulatorRuns, EndsItsCommandsAndExitsWithTheClientsStatus) {
  const RunCase& c = GetParam();
  const EmulatorRun run = runEmulator(directory_, c.options, c.server, c.script);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, c.status) << run.err;
  if (c.message.empty()) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_GE(run.seconds, c.minSeconds);
  EXPECT_LE(run.seconds, c.maxSeconds);
  // Counts are written however the run ended, once forwarding began.
  if (c.status != 125) {
    EXPECT_TRUE(run.stats) << run.err;
  }
  if (!directory_.read("server.pid").empty()) {
    EXPECT_TRUE(processGone(directory_, "server.pid"));
  }
}

// The server commands write their shell's process id to server.pid; the
// grace a command gets before SIGKILL is 3 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkEmulatorRuns,
    ::testing::Values(
        RunCase{"ClientStatus", {}, "", "exit 7", 7, "", 0, 3},
        RunCase{"ServerEndedWithTheClient",
                {},
                "echo $$ > server.pid; sleep 30",
                "sleep 0.3",
                0,
                "",
                0.3,
                2.5},
        RunCase{"ServerDeafToSigtermKilled",
                {},
                "trap '' TERM; echo $$ > server.pid; while :; do sleep 1; done",
                "sleep 0.3",
                0,
                "",
                3.3,
                8},
        RunCase{"TimeLimit",
                {"--time-limit", "0.5"},
                "",
                "exec sleep 30",
                124,
                "the time limit is reached: ending the client command",
                0.5,
                3},
        RunCase{"ServerEndsBeforeListening",
                {"--wait-listen", "80"},
                "exit 3",
                "true",
                125,
                "nothing listens on the server side's port 80: the server command has ended",
                0,
                3},
        RunCase{"UnknownCongestionControl",
                {"--cc", "nosuch"},
                "",
                "true",
                125,
                "sockets cannot take the congestion control nosuch",
                0,
                3},
        RunCase{"BadOption",
                {"--rate", "fast"},
                "",
                "true",
                125,
                "--rate takes a rate such as 100M: fast (see --help)",
                0,
                3}),
    [](const auto& info) { return info.param.name; });

TEST_F(LinkEmulatorValidation, CommandsSeeBothSidesAndTheirSettings) {
  const EmulatorRun run = runEmulator(
      directory_, {"--tcp-wmem", "4096 16384 33554432", "--tcp-rmem", "4096 131072 33554432"}, "",
      R"(server="nsenter --net=$TACHYMARK_LINK_SERVER_NETNS"
      echo "$TACHYMARK_LINK_CLIENT $TACHYMARK_LINK_SERVER" > addresses.txt
      ip -o -4 addr show tmlink0 > client.txt
      $server ip -o -4 addr show tmlink0 > server.txt
      cat /proc/sys/net/ipv4/tcp_wmem /proc/sys/net/ipv4/tcp_rmem > client-sysctl.txt
      $server cat /proc/sys/net/ipv4/tcp_wmem /proc/sys/net/ipv4/tcp_rmem > server-sysctl.txt
      ip -o link show | grep -c . > client-links.txt)");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(directory_.read("addresses.txt"), "10.200.0.1 10.200.0.2\n");
  EXPECT_NE(directory_.read("client.txt").find("inet 10.200.0.1 peer 10.200.0.2/32"),
            std::string::npos)
      << directory_.read("client.txt");
  EXPECT_NE(directory_.read("server.txt").find("inet 10.200.0.2 peer 10.200.0.1/32"),
            std::string::npos)
      << directory_.read("server.txt");
  for (const char* side : {"client-sysctl.txt", "server-sysctl.txt"}) {
    EXPECT_EQ(directory_.read(side), "4096\t16384\t33554432\n4096\t131072\t33554432\n") << side;
  }
  EXPECT_EQ(directory_.read("client-links.txt"), "2\n");  // lo and the TUN device
}

TEST_F(LinkEmulatorValidation, RefusesANamespaceThatIsNotItsOwn) {
  // A namespace with one more interface stands for the host's.
  const EmulatorRun run = runInNamespace(
      directory_, {"sh", "-c", "ip tuntap add dev other0 mode tun && exec \"$0\" -- true",
                   TACHYMARK_LINK_EMULATOR_PATH});
  EXPECT_EQ(run.status, 125);
  EXPECT_NE(run.err.find("this network namespace has interfaces besides lo (other0): run the "
                         "emulator in one of its own, as with unshare -rn"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace Quarn::Testing
