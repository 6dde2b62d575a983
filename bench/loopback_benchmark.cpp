// tachymark against the bare reference client on loopback: throughput, CPU per
// GB, accuracy against a paced server, idle latency overhead and peak memory.
// Run it through bench/run.sh, which builds it and starts it inside a private
// network namespace; run it directly only where loopback is all there is.
//
//   bench_loopback_benchmark [--smoke] [--seconds S] [--runs N] [--pings N]
//                            [--json FILE] [--build DIR]
//
// Exits 1 when a run fails or gives no figure; a goal that is not met is only
// reported ("short"), since a figure on a busy machine is not a fault.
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
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/BareClient.h"
#include "bench/support/ChildProcess.h"

namespace Quarn::Bench {

namespace {

struct Options {
  bool smoke = false;
  double seconds = 10;
  int runs = 3;
  int pings = 1000;
  std::vector<int> connections = {1, 4, 8};
  int accuracyConnections = 4;
  std::string json = "loopback-benchmark.json";
  std::string build;
};

struct Paths {
  std::string tachymark;
  std::string server;
  std::string reference;
};

// One tachymark run's figures, rates in bytes per second.
struct TachymarkRun {
  bool ok = false;
  double download = 0;
  double upload = 0;
  double bytes = 0;
  double latencyMicros = 0;
  double cpuSeconds = 0;
  long peakResidentKiB = 0;
};

struct ThroughputRow {
  const char* direction;
  int connections;
  double tachymark;  // bits per second, median of the runs
  double reference;
};

struct CpuRow {
  int connections;
  double tachymark;  // CPU seconds per GB
  double reference;
};

struct AccuracyRow {
  const char* direction;
  double paced;  // bits per second in all
  double reported;
};

class Benchmark {
 public:
  Benchmark(Options options, Paths paths, std::string work)
      : options_(std::move(options)), paths_(std::move(paths)), work_(std::move(work)) {}

  bool run();
  void print() const;
  bool writeJson() const;
  const std::string& failure() const { return failure_; }

 private:
  bool throughput(ServerProcess& server);
  bool accuracy();
  bool latency();

  TachymarkRun tachymark(int port, int connections, double seconds, int pings);
  bool reference(const std::vector<std::string>& arguments, Finished& finished);
  bool fail(const std::string& why);

  Options options_;
  Paths paths_;
  std::string work_;
  std::string failure_;

  std::vector<ThroughputRow> throughput_;
  std::vector<CpuRow> cpu_;
  std::vector<AccuracyRow> accuracy_;
  double tachymarkLatency_ = 0;
  double referenceLatency_ = 0;
  int peakConnections_ = 0;
  long peakResidentKiB_ = 0;
};

bool Benchmark::fail(const std::string& why) {
  if (failure_.empty()) failure_ = why;
  return false;
}

TachymarkRun Benchmark::tachymark(int port, int connections, double seconds, int pings) {
  TachymarkRun result;
  // No scaling and no stable stop: every run lasts its full duration on a fixed
  // number of connections. An empty upload URL keeps the result on the machine.
  std::ostringstream settings;
  settings << "{\"app\": {\"saveTestResultUrl\": \"\"},\n"
           << " \"suite\": {\"global\": {\"engine\": {\"testDurationSeconds\": "
           << static_cast<int>(std::ceil(seconds)) << ", \"threadCount\": " << connections << "},\n"
           << "   \"dynamic\": {\"stableStop\": {\"isEnabled\": false},"
           << " \"download\": {\"isScalingEnabled\": false},"
           << " \"upload\": {\"isScalingEnabled\": false}}},\n"
           << "  \"testStage\": {\"latency\": {\"pingCount\": " << pings
           << ", \"method\": \"median\"}}},\n"
           << " \"servers\": [{\"id\": 1, \"host\": \"127.0.0.1:" << port
           << "\", \"name\": \"Loopback\", \"sponsor\": \"bench\", \"country\": \"here\"}]}\n";
  const std::string file = work_ + "/settings.json";
  {
    std::ofstream out(file, std::ios::trunc);
    out << settings.str();
  }
  chmod(file.c_str(), 0600);

  Finished finished = runToEnd({paths_.tachymark, "-s", "1", "-f", "json"}, work_,
                               work_ + "/tachymark.stderr", 4 * seconds + 60);
  if (finished.status != 0) {
    fail("tachymark ended with status " + std::to_string(finished.status) +
         (finished.timedOut ? " (killed at its deadline)" : ""));
    return result;
  }
  std::istringstream lines(finished.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("\"type\":\"result\"") == std::string::npos) continue;
    try {
      boost::property_tree::ptree tree;
      std::istringstream text(line);
      boost::property_tree::read_json(text, tree);
      result.download = tree.get<double>("download.bandwidth");
      result.upload = tree.get<double>("upload.bandwidth");
      result.bytes = tree.get<double>("download.bytes") + tree.get<double>("upload.bytes");
      result.latencyMicros = tree.get<double>("ping.latency") * 1000;
      result.ok = result.download > 0 && result.upload > 0;
    } catch (const std::exception& e) {
      fail(std::string("tachymark's result does not read: ") + e.what());
      return result;
    }
  }
  if (!result.ok) fail("tachymark printed no result with both rates");
  result.cpuSeconds = finished.cpuSeconds;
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

bool Benchmark::throughput(ServerProcess& server) {
  const std::string port = std::to_string(server.port());
  const std::string seconds = std::to_string(options_.seconds);
  for (int connections : options_.connections) {
    std::vector<double> down, up, referenceDown, referenceUp;
    double cpu = 0, bytes = 0, referenceCpu = 0, referenceBytes = 0;
    for (int run = 0; run < options_.runs; ++run) {
      TachymarkRun ours = tachymark(server.port(), connections, options_.seconds, 10);
      if (!ours.ok) return false;
      down.push_back(ours.download * 8);
      up.push_back(ours.upload * 8);
      cpu += ours.cpuSeconds;
      bytes += ours.bytes;
      if (connections >= peakConnections_) {
        if (connections > peakConnections_) peakResidentKiB_ = 0;
        peakConnections_ = connections;
        peakResidentKiB_ = std::max(peakResidentKiB_, ours.peakResidentKiB);
      }

      for (const char* direction : {"download", "upload"}) {
        Finished finished;
        if (!reference({port, direction, std::to_string(connections), seconds}, finished)) {
          return false;
        }
        uint64_t moved = 0;
        double elapsed = 0;
        if (std::sscanf(finished.output.c_str(), "%" SCNu64 " %lf", &moved, &elapsed) != 2 ||
            elapsed <= 0) {
          return fail("the reference client printed no transfer");
        }
        (direction[0] == 'd' ? referenceDown : referenceUp)
            .push_back(static_cast<double>(moved) * 8 / elapsed);
        referenceCpu += finished.cpuSeconds;
        referenceBytes += static_cast<double>(moved);
      }
    }
    throughput_.push_back({"download", connections, median(down), median(referenceDown)});
    throughput_.push_back({"upload", connections, median(up), median(referenceUp)});
    cpu_.push_back({connections, cpu / bytes * 1e9, referenceCpu / referenceBytes * 1e9});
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
      TachymarkRun ours = tachymark(paced.port(), connections, options_.seconds, 10);
      if (!ours.ok) return false;
      down.push_back(ours.download * 8);
      up.push_back(ours.upload * 8);
    }
    accuracy_.push_back({"download", total, median(down)});
    accuracy_.push_back({"upload", total, median(up)});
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
    TachymarkRun measured = tachymark(server.port(), 1, 1, options_.pings);
    if (!measured.ok) return false;
    ours.push_back(measured.latencyMicros);
    Finished finished;
    if (!reference({std::to_string(server.port()), "ping", std::to_string(options_.pings)},
                   finished)) {
      return false;
    }
    theirs.push_back(std::atof(finished.output.c_str()));
  }
  tachymarkLatency_ = median(ours);
  referenceLatency_ = median(theirs);
  return true;
}

bool Benchmark::run() {
  ServerProcess server;
  if (!server.start(paths_.server, {})) return fail("the test server did not start");
  return throughput(server) && accuracy() && latency();
}

// "met" or "short" beside a figure in a full run; a smoke run has no goals.
const char* verdict(bool smoke, bool met) {
  if (smoke) return "-";
  return met ? "met" : "short";
}

void Benchmark::print() const {
  const bool smoke = options_.smoke;
  std::printf("tachymark loopback benchmark: %g s per transfer, median of %d run%s%s\n\n",
              options_.seconds, options_.runs, options_.runs == 1 ? "" : "s",
              smoke ? " (smoke: no goals)" : "");
  std::printf("%-36s %12s %14s %8s %10s %6s\n", "figure", "tachymark", "reference", "ratio", "goal",
              "");
  for (const auto& row : throughput_) {
    const double ratio = row.tachymark / row.reference;
    char name[64];
    std::snprintf(name, sizeof name, "%s, %d conn., Gbit/s", row.direction, row.connections);
    std::printf("%-36s %12.2f %14.2f %8.3f %10s %6s\n", name, row.tachymark / 1e9,
                row.reference / 1e9, ratio, ">= 1.000", verdict(smoke, ratio >= 1.0));
  }
  for (const auto& row : cpu_) {
    const double ratio = row.tachymark / row.reference;
    char name[64];
    std::snprintf(name, sizeof name, "CPU s per GB, %d conn.", row.connections);
    std::printf("%-36s %12.3f %14.3f %8.3f %10s %6s\n", name, row.tachymark, row.reference, ratio,
                "<= 1.000", verdict(smoke, ratio <= 1.0));
  }
  for (const auto& row : accuracy_) {
    const double ratio = row.reported / row.paced;
    char name[64];
    std::snprintf(name, sizeof name, "%s paced %g Mbit/s, %d conn.", row.direction, row.paced / 1e6,
                  options_.accuracyConnections);
    char paced[32];
    std::snprintf(paced, sizeof paced, "%.2f (paced)", row.paced / 1e6);
    std::printf("%-36s %12.2f %14s %8.4f %10s %6s\n", name, row.reported / 1e6, paced, ratio,
                "1 +- 0.02", verdict(smoke, std::fabs(ratio - 1) <= 0.02));
  }
  const double overhead = tachymarkLatency_ - referenceLatency_;
  char name[64];
  std::snprintf(name, sizeof name, "idle latency, one CPU, us (%d)", options_.pings);
  std::printf("%-36s %12.1f %14.1f %8s %10s %6s\n", name, tachymarkLatency_, referenceLatency_, "",
              "", "");
  std::printf("%-36s %12.1f %14s %8s %10s %6s\n", "latency overhead, us", overhead, "", "", "< 50",
              verdict(smoke, overhead < 50));
  std::snprintf(name, sizeof name, "peak resident MiB, %d conn.", peakConnections_);
  const double mebibytes = static_cast<double>(peakResidentKiB_) / 1024;
  std::printf("%-36s %12.1f %14s %8s %10s %6s\n", name, mebibytes, "", "", "< 32",
              verdict(smoke, mebibytes < 32));
}

bool Benchmark::writeJson() const {
  std::ofstream out(options_.json, std::ios::trunc);
  char number[64];
  auto value = [&](double x) {
    std::snprintf(number, sizeof number, "%.6g", std::isfinite(x) ? x : 0.0);
    return std::string(number);
  };
  out << "{\n  \"mode\": \"" << (options_.smoke ? "smoke" : "full") << "\",\n"
      << "  \"secondsPerTransfer\": " << value(options_.seconds) << ",\n"
      << "  \"runs\": " << options_.runs << ",\n  \"throughput\": [";
  const char* separator = "\n";
  for (const auto& row : throughput_) {
    out << separator << "    {\"direction\": \"" << row.direction
        << "\", \"connections\": " << row.connections
        << ", \"tachymarkBitsPerSecond\": " << value(row.tachymark)
        << ", \"referenceBitsPerSecond\": " << value(row.reference)
        << ", \"ratio\": " << value(row.tachymark / row.reference) << "}";
    separator = ",\n";
  }
  out << "\n  ],\n  \"cpuSecondsPerGB\": [";
  separator = "\n";
  for (const auto& row : cpu_) {
    out << separator << "    {\"connections\": " << row.connections
        << ", \"tachymark\": " << value(row.tachymark)
        << ", \"reference\": " << value(row.reference)
        << ", \"ratio\": " << value(row.tachymark / row.reference) << "}";
    separator = ",\n";
  }
  out << "\n  ],\n  \"accuracy\": [";
  separator = "\n";
  for (const auto& row : accuracy_) {
    out << separator << "    {\"direction\": \"" << row.direction
        << "\", \"connections\": " << options_.accuracyConnections
        << ", \"pacedBitsPerSecond\": " << value(row.paced)
        << ", \"reportedBitsPerSecond\": " << value(row.reported)
        << ", \"ratio\": " << value(row.reported / row.paced) << "}";
    separator = ",\n";
  }
  out << "\n  ],\n  \"latency\": {\"pings\": " << options_.pings
      << ", \"tachymarkMicros\": " << value(tachymarkLatency_)
      << ", \"referenceMicros\": " << value(referenceLatency_)
      << ", \"overheadMicros\": " << value(tachymarkLatency_ - referenceLatency_) << "},\n"
      << "  \"peakResident\": {\"connections\": " << peakConnections_
      << ", \"kibibytes\": " << peakResidentKiB_ << "}\n}\n";
  return static_cast<bool>(out.flush());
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
    } else if (argument == "--seconds" && hasValue) {
      options.seconds = std::atof(argv[++i]);
    } else if (argument == "--runs" && hasValue) {
      options.runs = std::atoi(argv[++i]);
    } else if (argument == "--pings" && hasValue) {
      options.pings = std::atoi(argv[++i]);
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
                 "usage: %s [--smoke] [--seconds S] [--runs N] [--pings N] [--json FILE] "
                 "[--build DIR]\n",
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
  benchmark.print();
  if (!benchmark.writeJson()) {
    std::fprintf(stderr, "cannot write %s\n", options.json.c_str());
    return 1;
  }
  std::printf("\nfigures written to %s\n", options.json.c_str());
  boost::system::error_code ignored;
  boost::filesystem::remove_all(work, ignored);
  return 0;
}
