// tachymark on loopback beside the bare reference client, iperf3 and iperf2:
// throughput and client CPU per GB in each direction at several connection
// counts, peak memory, accuracy against a paced server and idle latency
// overhead. Run it through bench/run.sh, which builds it and starts it inside a
// private network namespace; run it directly only where loopback is all there is.
//
//   bench_loopback_benchmark [--smoke] [--seconds S] [--runs N] [--pings N]
//                            [--connections LIST] [--json FILE] [--build DIR]
//
// Exits 1 when a run of tachymark or of the reference client fails or gives no
// figure. A peer that is not installed is reported as missing, one whose run
// fails as failed; a goal that is not met is only reported ("short"), since a
// figure on a busy machine is not a fault.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/BareClient.h"
#include "bench/support/ChildProcess.h"
#include "bench/support/Figures.h"
#include "bench/support/Peers.h"

namespace Quarn::Bench {

namespace {

struct Options {
  bool smoke = false;
  double seconds = 8;
  int runs = 3;
  int pings = 1000;
  std::vector<int> connections = {1, 4, 8, 64};
  int accuracyConnections = 4;
  bool blocks = true;  // also measure tachymark with 1 MiB blocks
  std::string json = "loopback-benchmark.json";
  std::string build;
};

struct Paths {
  std::string tachymark;
  std::string server;
  std::string reference;
};

constexpr uint64_t kLargeBlock = 1048576;

// Called with each progress line of a stage: its type ("download" or
// "upload"), its elapsed seconds and its progress.
using ProgressHook = std::function<void(const std::string& type, double elapsed, double progress)>;

// One tachymark run: both directions, each measured over its own stage.
struct TachymarkRun {
  bool ok = false;
  Measured download;
  Measured upload;
  double latencyMicros = 0;
  long peakResidentKiB = 0;
};

// The process's CPU time and the stage's byte count at the first and the last
// progress line of one stage: what the stage itself cost, apart from the other.
struct StageWindow {
  bool seen = false;
  double firstCpu = 0, firstBytes = 0;
  double lastCpu = 0, lastBytes = 0;

  void sample(double cpu, double bytes) {
    if (!seen) {
      firstCpu = cpu;
      firstBytes = bytes;
      seen = true;
    }
    lastCpu = cpu;
    lastBytes = bytes;
  }
};

class Benchmark {
 public:
  Benchmark(Options options, Paths paths, std::string work)
      : options_(std::move(options)), paths_(std::move(paths)), work_(std::move(work)) {
    peers_[kIperf3] = makeIperf3();
    peers_[kIperf2] = makeIperf2();
    figures_.smoke = options_.smoke;
    figures_.seconds = options_.seconds;
    figures_.runs = options_.runs;
    figures_.pings = options_.pings;
    figures_.accuracyConnections = options_.accuracyConnections;
  }

  bool run();
  const Figures& figures() const { return figures_; }
  const std::string& failure() const { return failure_; }

 private:
  bool throughput(ServerProcess& server);
  bool runTool(int tool, int port, Cell& download, Cell& upload, long& peakResidentKiB);
  bool accuracy();
  // A rate that steps mid-stage: loopback shaped by tbf, whose rate changes
  // halfway through each stage.
  bool stepAccuracy();
  bool latency();

  TachymarkRun tachymark(int port, int connections, double seconds, int pings, uint64_t blockSize,
                         const ProgressHook& onProgress = {});
  bool reference(const std::vector<std::string>& arguments, Finished& finished);
  bool fail(const std::string& why);

  Options options_;
  Paths paths_;
  std::string work_;
  std::string failure_;
  std::unique_ptr<Peer> peers_[kToolCount];
  Figures figures_;
};

bool Benchmark::fail(const std::string& why) {
  if (failure_.empty()) failure_ = why;
  return false;
}

TachymarkRun Benchmark::tachymark(int port, int connections, double seconds, int pings,
                                  uint64_t blockSize, const ProgressHook& onProgress) {
  TachymarkRun result;
  // No scaling and no stable stop: every run lasts its full duration on a fixed
  // number of connections. An empty upload URL keeps the result on the machine.
  std::ostringstream stages;
  if (blockSize != 0) {
    stages << ", \"download\": {\"blockSize\": " << blockSize
           << "}, \"upload\": {\"blockSize\": " << blockSize << "}";
  }
  std::ostringstream settings;
  settings << "{\"app\": {\"saveTestResultUrl\": \"\"},\n"
           << " \"suite\": {\"global\": {\"engine\": {\"testDurationSeconds\": "
           << static_cast<int>(std::ceil(seconds)) << ", \"threadCount\": " << connections << "},\n"
           << "   \"dynamic\": {\"stableStop\": {\"isEnabled\": false},"
           << " \"download\": {\"isScalingEnabled\": false},"
           << " \"upload\": {\"isScalingEnabled\": false}}},\n"
           << "  \"testStage\": {\"latency\": {\"pingCount\": " << pings
           << ", \"method\": \"median\"}" << stages.str() << "}},\n"
           << " \"servers\": [{\"id\": 1, \"host\": \"127.0.0.1:" << port
           << "\", \"name\": \"Loopback\", \"sponsor\": \"bench\", \"country\": \"here\"}]}\n";
  const std::string file = work_ + "/settings.json";
  {
    std::ofstream out(file, std::ios::trunc);
    out << settings.str();
  }
  chmod(file.c_str(), 0600);

  // Progress lines (at the suite's own rate: the interval option would change how
  // the stages adapt) mark where each stage starts and ends; the CPU
  // time read at them is what that stage cost.
  StageWindow windows[2];
  std::string resultLine;
  auto onLine = [&](const std::string& line, pid_t pid) {
    if (line.find("\"type\":\"result\"") != std::string::npos) {
      resultLine = line;
      return;
    }
    for (int upload = 0; upload < 2; ++upload) {
      const char* type = upload ? "\"type\":\"upload\"" : "\"type\":\"download\"";
      if (line.find(type) == std::string::npos) continue;
      const double cpu = cpuSecondsSoFar(pid);
      try {
        boost::property_tree::ptree tree;
        std::istringstream text(line);
        boost::property_tree::read_json(text, tree);
        const std::string stage = upload ? "upload" : "download";
        const double bytes = tree.get<double>(stage + ".bytes");
        if (cpu >= 0) windows[upload].sample(cpu, bytes);
        if (onProgress) {
          onProgress(stage, tree.get<double>(stage + ".elapsed", 0) / 1000.0,
                     tree.get<double>(stage + ".progress", 0));
        }
      } catch (const std::exception&) {
        // A progress line without a count marks nothing.
      }
    }
  };
  Finished finished = runToEnd({paths_.tachymark, "-s", "1", "-f", "jsonl", "-p", "yes"}, work_,
                               work_ + "/tachymark.stderr", 8 * seconds + 60, onLine);
  if (finished.status != 0) {
    fail("tachymark ended with status " + std::to_string(finished.status) +
         (finished.timedOut ? " (killed at its deadline)" : ""));
    return result;
  }
  try {
    boost::property_tree::ptree tree;
    std::istringstream text(resultLine);
    boost::property_tree::read_json(text, tree);
    result.download.bitsPerSecond = tree.get<double>("download.bandwidth") * 8;
    result.upload.bitsPerSecond = tree.get<double>("upload.bandwidth") * 8;
    result.latencyMicros = tree.get<double>("ping.latency") * 1000;
  } catch (const std::exception& e) {
    fail(std::string("tachymark printed no result that reads: ") + e.what());
    return result;
  }
  Measured* directions[2] = {&result.download, &result.upload};
  for (int upload = 0; upload < 2; ++upload) {
    directions[upload]->bytes = windows[upload].lastBytes - windows[upload].firstBytes;
    directions[upload]->cpuSeconds = windows[upload].lastCpu - windows[upload].firstCpu;
  }
  result.ok = result.download.bitsPerSecond > 0 && result.upload.bitsPerSecond > 0 &&
              result.download.bytes > 0 && result.upload.bytes > 0;
  if (!result.ok) fail("tachymark printed no result with both rates and their progress");
  result.peakResidentKiB = finished.peakResidentKiB;
  return result;
}

bool Benchmark::reference(const std::vector<std::string>& arguments, Finished& finished) {
  std::vector<std::string> argv = {paths_.reference};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  finished = runToEnd(argv, work_, work_ + "/reference.stderr", 4 * options_.seconds + 60);
  if (finished.status == 0) return true;
  return fail("the reference client ended with status " + std::to_string(finished.status));
}

// One run of one program in both directions of a connection count.
bool Benchmark::runTool(int tool, int port, Cell& download, Cell& upload, long& peakResidentKiB) {
  const int connections = download.connections;
  if (tool == kTachymark || tool == kTachymarkBlock) {
    TachymarkRun ours = tachymark(port, connections, options_.seconds, 10,
                                  tool == kTachymarkBlock ? kLargeBlock : 0);
    if (!ours.ok) return false;
    download.tools[tool].add(ours.download);
    upload.tools[tool].add(ours.upload);
    if (tool == kTachymark) peakResidentKiB = std::max(peakResidentKiB, ours.peakResidentKiB);
    return true;
  }
  for (Cell* cell : {&download, &upload}) {
    Series& series = cell->tools[tool];
    if (tool == kReference) {
      Finished finished;
      if (!reference({std::to_string(port), cell->direction(), std::to_string(connections),
                      std::to_string(options_.seconds)},
                     finished)) {
        return false;
      }
      uint64_t moved = 0;
      double elapsed = 0;
      if (std::sscanf(finished.output.c_str(), "%" SCNu64 " %lf", &moved, &elapsed) != 2 ||
          elapsed <= 0) {
        return fail("the reference client printed no transfer");
      }
      series.add({static_cast<double>(moved) * 8 / elapsed, static_cast<double>(moved),
                  finished.cpuSeconds});
      continue;
    }
    // A peer that is missing or fails is reported as such; the benchmark goes on.
    if (series.missing || !peers_[tool]->serving()) continue;
    PeerTransfer moved = peers_[tool]->transfer(cell->upload, connections, options_.seconds, work_);
    // Once more, on a new server, before this run gives up on it: a server that
    // went away or refuses connections on a busy machine says nothing of the tool.
    if (!moved.ok && peers_[tool]->startServer(work_)) {
      moved = peers_[tool]->transfer(cell->upload, connections, options_.seconds, work_);
    }
    if (!moved.ok) {
      std::fprintf(stderr, "%s, %s, %d conn.: %s\n", toolName(tool), cell->direction(), connections,
                   moved.failure.c_str());
      continue;
    }
    series.add({moved.bitsPerSecond, moved.bytes, moved.cpuSeconds});
  }
  return true;
}

bool Benchmark::throughput(ServerProcess& server) {
  for (int tool = 0; tool < kToolCount; ++tool) {
    if (!isPeer(tool) || !peers_[tool]->installed() || peers_[tool]->startServer(work_)) continue;
    std::fprintf(stderr, "%s: its server did not start\n", toolName(tool));
  }
  std::vector<int> tools = {kTachymark, kReference, kIperf3, kIperf2};
  if (options_.blocks) tools.insert(tools.begin() + 1, kTachymarkBlock);

  for (int connections : options_.connections) {
    Cell download, upload;
    download.connections = upload.connections = connections;
    upload.upload = true;
    for (Cell* cell : {&download, &upload}) {
      for (int tool : tools) {
        Series& series = cell->tools[tool];
        series.measured = true;
        if (!isPeer(tool)) continue;
        series.missing = !peers_[tool]->installed();
      }
    }
    long peakResidentKiB = 0;
    for (int run = 0; run < options_.runs; ++run) {
      // Each run starts with another program, so that a slow spell of the shared
      // machine does not always fall on the same one.
      for (size_t i = 0; i < tools.size(); ++i) {
        const int tool = tools[(i + static_cast<size_t>(run)) % tools.size()];
        if (!runTool(tool, server.port(), download, upload, peakResidentKiB)) return false;
      }
    }
    figures_.cells.push_back(download);
    figures_.cells.push_back(upload);
    figures_.memory.push_back({connections, peakResidentKiB});
  }
  for (int tool = 0; tool < kToolCount; ++tool) {
    if (isPeer(tool)) peers_[tool]->stopServer();
  }
  return true;
}

bool Benchmark::accuracy() {
  const int connections = options_.accuracyConnections;
  for (double total : {100e6, 1e9}) {
    // The server paces each connection, so the total is shared out among them.
    ServerProcess paced;
    const std::string perConnection = std::to_string(static_cast<uint64_t>(total / connections));
    if (!paced.start(paths_.server, {"--pacing-rate", perConnection})) {
      return fail("the paced test server did not start");
    }
    std::vector<double> down, up;
    for (int run = 0; run < options_.runs; ++run) {
      TachymarkRun ours = tachymark(paced.port(), connections, options_.seconds, 10, 0);
      if (!ours.ok) return false;
      down.push_back(ours.download.bitsPerSecond);
      up.push_back(ours.upload.bitsPerSecond);
    }
    figures_.accuracy.push_back({"download", total, median(down)});
    figures_.accuracy.push_back({"upload", total, median(up)});
  }
  return true;
}

bool Benchmark::stepAccuracy() {
  const std::string tc = findOnPath("tc");
  if (tc.empty()) {
    std::fprintf(stderr, "tc is not installed: no accuracy row of a rate that steps\n");
    return true;
  }
  constexpr double kFrom = 100e6;
  constexpr double kTo = 200e6;
  // The whole of loopback (both directions) through one token bucket; a burst
  // takes a whole 64-KiB loopback segment.
  auto shape = [&](const char* verb, double rate) {
    const std::string bits = std::to_string(static_cast<uint64_t>(rate));
    Finished done = runToEnd({tc, "qdisc", verb, "dev", "lo", "root", "tbf", "rate", bits + "bit",
                              "burst", "256kb", "latency", "50ms"},
                             work_, work_ + "/tc.stderr", 10);
    return done.status == 0;
  };
  if (!shape("add", kFrom)) return fail("tc could not shape loopback (" + work_ + "/tc.stderr)");
  ServerProcess server;
  bool ok = server.start(paths_.server, {});
  const double stepAt = options_.seconds / 2;
  std::vector<double> reported[2], carried[2];
  for (int run = 0; ok && run < options_.runs; ++run) {
    shape("change", kFrom);
    double stepped[2] = {0, 0};
    bool uploadShaped = false;
    // Each stage starts at the first rate and steps halfway through; the
    // step's moment is the stage's own elapsed time when the rate changed.
    auto hook = [&](const std::string& type, double elapsed, double progress) {
      const int upload = type == "upload" ? 1 : 0;
      if ((upload == 1 || progress >= 1.0) && !uploadShaped && stepped[0] > 0) {
        uploadShaped = true;
        shape("change", kFrom);
        return;
      }
      if (stepped[upload] == 0 && elapsed >= stepAt && progress < 1.0) {
        shape("change", kTo);
        stepped[upload] = elapsed;
      }
    };
    TachymarkRun ours =
        tachymark(server.port(), options_.accuracyConnections, options_.seconds, 10, 0, hook);
    if (!ours.ok) {
      ok = false;
      break;
    }
    const Measured* measured[2] = {&ours.download, &ours.upload};
    for (int upload = 0; upload < 2; ++upload) {
      const double at = stepped[upload] > 0 ? stepped[upload] : options_.seconds;
      carried[upload].push_back((kFrom * at + kTo * (options_.seconds - at)) / options_.seconds);
      reported[upload].push_back(measured[upload]->bitsPerSecond);
    }
  }
  runToEnd({tc, "qdisc", "del", "dev", "lo", "root"}, work_, work_ + "/tc.stderr", 10);
  if (!ok) return failure_.empty() ? fail("the test server did not start") : false;
  for (int upload = 0; upload < 2; ++upload) {
    AccuracyRow row{upload ? "upload" : "download", median(carried[upload]),
                    median(reported[upload])};
    row.from = kFrom;
    row.to = kTo;
    row.stepSeconds = stepAt;
    figures_.accuracy.push_back(row);
  }
  return true;
}

// Holds the process, and what it starts from now on, to one CPU. A round trip
// between two CPUs of a virtual machine costs tens of microseconds of wake-up
// that neither program can help; on one CPU the figures show what the programs
// themselves add.
class OneCpu {
 public:
  OneCpu() {
    pinned_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    if (!pinned_) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneCpu() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  cpu_set_t saved_;
  bool pinned_ = false;
};

bool Benchmark::latency() {
  OneCpu pin;
  ServerProcess server;
  if (!server.start(paths_.server, {})) return fail("the test server did not start");
  std::vector<double> ours, theirs;
  for (int run = 0; run < options_.runs; ++run) {
    TachymarkRun measured = tachymark(server.port(), 1, 1, options_.pings, 0);
    if (!measured.ok) return false;
    ours.push_back(measured.latencyMicros);
    Finished finished;
    if (!reference({std::to_string(server.port()), "ping", std::to_string(options_.pings)},
                   finished)) {
      return false;
    }
    theirs.push_back(std::atof(finished.output.c_str()));
  }
  figures_.tachymarkLatency = median(ours);
  figures_.referenceLatency = median(theirs);
  return true;
}

bool Benchmark::run() {
  ServerProcess server;
  if (!server.start(paths_.server, {})) return fail("the test server did not start");
  return throughput(server) && accuracy() && stepAccuracy() && latency();
}

// "1,4,8,64": connection counts from 1 to 255.
bool parseConnections(const std::string& text, std::vector<int>& counts) {
  counts.clear();
  std::istringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    const int count = std::atoi(item.c_str());
    if (count < 1 || count > 255) return false;
    counts.push_back(count);
  }
  return !counts.empty();
}

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--smoke") {
      options.smoke = true;
      options.seconds = 2;
      options.runs = 1;
      options.pings = 100;
      options.connections = {1};
      options.accuracyConnections = 1;
      options.blocks = false;
    } else if (argument == "--seconds" && hasValue) {
      options.seconds = std::atof(argv[++i]);
    } else if (argument == "--runs" && hasValue) {
      options.runs = std::atoi(argv[++i]);
    } else if (argument == "--pings" && hasValue) {
      options.pings = std::atoi(argv[++i]);
    } else if (argument == "--connections" && hasValue) {
      if (!parseConnections(argv[++i], options.connections)) return false;
    } else if (argument == "--json" && hasValue) {
      options.json = argv[++i];
    } else if (argument == "--build" && hasValue) {
      options.build = argv[++i];
    } else {
      return false;
    }
  }
  return options.seconds >= 1 && options.seconds <= 3600 && options.runs >= 1 && options.pings >= 1;
}

}  // namespace

}  // namespace Quarn::Bench

int main(int argc, char** argv) {
  using namespace Quarn::Bench;
  signal(SIGPIPE, SIG_IGN);
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--smoke] [--seconds S] [--runs N] [--pings N] [--connections LIST] "
                 "[--json FILE] [--build DIR]\n",
                 argv[0]);
    return 2;
  }
  if (options.build.empty()) options.build = programDirectory() + "/..";
  // The runs start in a directory of their own, so the build is named from the root.
  char* absolute = realpath(options.build.c_str(), nullptr);
  if (absolute == nullptr) {
    std::fprintf(stderr, "no build at %s\n", options.build.c_str());
    return 2;
  }
  options.build = absolute;
  free(absolute);
  Paths paths{options.build + "/tachymark", options.build + "/tests/tachymark-test-server",
              options.build + "/bench/bench_reference_client"};

  char pattern[] = "/tmp/tachymark-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string work = pattern;

  Benchmark benchmark(options, paths, work);
  const bool ok = benchmark.run();
  if (!ok) {
    std::fprintf(stderr, "benchmark failed: %s (standard error of the runs is in %s)\n",
                 benchmark.failure().c_str(), work.c_str());
    return 1;
  }
  printFigures(benchmark.figures());
  if (!writeJson(benchmark.figures(), options.json)) {
    std::fprintf(stderr, "cannot write %s\n", options.json.c_str());
    return 1;
  }
  std::printf("\nfigures written to %s\n", options.json.c_str());
  boost::system::error_code ignored;
  boost::filesystem::remove_all(work, ignored);
  return 0;
}
