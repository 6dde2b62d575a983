// tachymark's figures on emulated internet paths: for each path (bottleneck
// rate, or a rate that steps up or down once during each stage, round-trip
// time, a queue of one bandwidth-delay product, TCP's congestion control, one
// connection or connection scaling) it runs a whole test through
// tests/support/link_emulator against the test server on the far side, and
// holds the download and upload figures against what the emulator itself saw
// the path carry once the transfer's ramp was over. A second run with the
// stable-stop rule on gives the time each stage stopped (constant paths only).
// Run it through bench/run.sh --paths, which builds it and starts it inside a
// private network namespace.
//
//   bench_paths_benchmark [--smoke] [--only constant|steps] [--seconds S]
//                         [--json FILE] [--build DIR] [--keep] [--no-stop-runs]
//
// Exits 1 when a run fails or gives no figure; a figure outside its bounds is
// only marked ("short"): an emulator on a busy machine is no fault of the client.
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/ChildProcess.h"

namespace Quarn::Bench {
namespace {

// A 1500-byte packet carries 1448 bytes of TCP payload (with timestamps).
constexpr double kPayloadShare = 1448.0 / 1500.0;
// The figure must be within this of what the path carried.
constexpr double kMostBelow = 0.02;
constexpr double kMostAbove = 0.01;
// The ramp of a transfer, on the emulator's own count, ends at the first
// 100-ms interval that delivers this share of what the link could carry at
// that moment (its goodput ceiling, or the best the transfer did over a whole
// second where that is less: a window-limited transfer never fills the link),
// and from which the whole second does too.
constexpr double kRampEndShare = 0.9;
constexpr double kBestWindowSeconds = 1.0;
constexpr int kServerPort = 5201;

struct Options {
  bool smoke = false;
  bool constant = true;  // the paths of one rate
  bool steps = true;     // the paths whose rate steps
  int seconds = 10;
  std::string json = "paths-benchmark.json";
  std::string build;
  bool keep = false;     // the runs' files stay
  bool stopRuns = true;  // the second run of each constant path, stable stop on
};

struct Path {
  double rate;  // bits per second
  int rttMillis;
  const char* congestionControl;
  bool scaling;
  // From stepSeconds of each transfer on, the link carries stepRate (0: never).
  double stepRate = 0;
  double stepSeconds = 0;

  std::string name() const {
    std::ostringstream out;
    if (stepRate > 0) {
      out << rate / 1e6 << "->" << stepRate / 1e6 << " Mbit/s at " << stepSeconds << " s ";
    } else {
      out << rate / 1e6 << " Mbit/s ";
    }
    out << rttMillis << " ms " << congestionControl << (scaling ? " scaling" : " 1 conn");
    return out.str();
  }
};

// What the emulator saw one direction carry.
struct Carried {
  bool ok = false;
  double steady = 0;  // payload bytes per second once the ramp was over
  double rampSeconds = 0;
};

struct Direction {
  double figure = 0;   // tachymark's bandwidth, bytes per second
  double average = 0;  // its bytes over its elapsed time
  Carried carried;
  int connections = 0;
  double stopSeconds = 0;  // elapsed at the end with stable stop on
  double stoppedFigure = 0;
};

struct Row {
  Path path;
  bool ok = false;
  std::string failure;
  Direction download, upload;
  double latencyMillis = 0;
  // The upload's figure is the client's: the server's count was refused.
  bool reportRefused = false;
};

// The link's payload ceiling (bytes per second) over each interval of one
// direction, from its rate schedule: the rate of the interval's start.
std::vector<double> ceilings(const boost::property_tree::ptree& stats, const std::string& direction,
                             size_t count, double interval) {
  const double base = stats.get<double>(direction + ".settings.rate_bits_per_second", 0);
  std::vector<std::pair<double, double>> steps;  // seconds of the schedule, bits per second
  if (const auto schedule = stats.get_child_optional(direction + ".settings.rate_schedule")) {
    for (const auto& step : *schedule) {
      steps.emplace_back(step.second.get<double>("from_ms", 0) / 1000.0,
                         step.second.get<double>("rate_bits_per_second", base));
    }
  }
  const auto start = stats.get_optional<double>(direction + ".schedule_start_ms");
  std::vector<double> ceiling(count, base / 8 * kPayloadShare);
  for (size_t i = 0; i < count && start; ++i) {
    const double at = static_cast<double>(i) * interval - *start / 1000.0;
    double rate = base;
    for (const auto& [from, stepRate] : steps) {
      if (at + 1e-9 >= from) rate = stepRate;
    }
    ceiling[i] = rate / 8 * kPayloadShare;
  }
  return ceiling;
}

// The emulator's count of new payload per interval of one direction: the
// transfer is the longest stretch of busy intervals, its ramp the intervals
// before the first that delivered nine tenths of what the link could carry then.
Carried carriedBy(const boost::property_tree::ptree& stats, const std::string& direction) {
  Carried carried;
  const double interval = stats.get<double>("interval_ms", 100) / 1000.0;
  std::vector<double> goodput;
  for (const auto& entry : stats.get_child(direction + ".intervals")) {
    goodput.push_back(entry.second.get<double>("goodput_bytes", 0));
  }
  if (goodput.empty()) return carried;
  const std::vector<double> ceiling = ceilings(stats, direction, goodput.size(), interval);
  const double peak = *std::max_element(goodput.begin(), goodput.end());
  // Busy: above a fifth of the peak, gaps of up to half a second joined.
  size_t bestStart = 0, bestEnd = 0;
  double bestBytes = -1;
  for (size_t i = 0; i < goodput.size();) {
    if (goodput[i] <= 0.2 * peak) {
      ++i;
      continue;
    }
    size_t end = i, quiet = 0;
    double bytes = 0;
    for (size_t j = i; j < goodput.size() && quiet <= 5; ++j) {
      bytes += goodput[j];
      if (goodput[j] > 0.2 * peak) {
        end = j;
        quiet = 0;
      } else {
        ++quiet;
      }
    }
    if (bytes > bestBytes) {
      bestBytes = bytes;
      bestStart = i;
      bestEnd = end;
    }
    i = end + 1;
  }
  // The last busy interval is cut short by the transfer's end: it is left out.
  if (bestEnd <= bestStart + 4) return carried;
  // The best whole second of the transfer: where the link is more than one
  // connection can fill, that is what the transfer could carry.
  const size_t window = std::max<size_t>(1, static_cast<size_t>(kBestWindowSeconds / interval));
  double best = 0;
  for (size_t i = bestStart; i + window <= bestEnd; ++i) {
    double sum = 0;
    for (size_t j = i; j < i + window; ++j) sum += goodput[j];
    best = std::max(best, sum / (static_cast<double>(window) * interval));
  }
  // What the link could carry in interval `i`.
  auto could = [&](size_t i) { return best > 0 ? std::min(ceiling[i], best) : ceiling[i]; };
  // The ramp is over at an interval that delivered nine tenths of that, from
  // which the whole second did too: a slow start whose overshoot still costs
  // seconds of losses has not reached the rate it goes on to carry.
  auto rampOver = [&](size_t at) {
    if (goodput[at] / interval < kRampEndShare * could(at)) return false;
    const size_t end = std::min(bestEnd, at + window);
    double delivered = 0, possible = 0;
    for (size_t i = at; i < end; ++i) {
      delivered += goodput[i] / interval;
      possible += could(i);
    }
    return delivered >= kRampEndShare * possible;
  };
  size_t first = bestStart;
  while (first < bestEnd && !rampOver(first)) ++first;
  if (first + 1 >= bestEnd) return carried;
  double bytes = 0;
  for (size_t i = first; i < bestEnd; ++i) bytes += goodput[i];
  carried.steady = bytes / (static_cast<double>(bestEnd - first) * interval);
  carried.rampSeconds = static_cast<double>(first - bestStart) * interval;
  carried.ok = carried.steady > 0;
  return carried;
}

// Connections that carried each direction, by the first transfer command each
// connection gave the test server.
void countConnections(const std::string& log, int& downloads, int& uploads) {
  std::ifstream in(log);
  std::set<std::string> seen;
  downloads = uploads = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string time, connection, event, command;
    words >> time >> connection >> event >> command;
    if (event != "cmd" || seen.count(connection)) continue;
    if (command == "DOWNLOAD") {
      ++downloads;
      seen.insert(connection);
    } else if (command == "UPLOAD") {
      ++uploads;
      seen.insert(connection);
    }
  }
}

class Benchmark {
 public:
  Benchmark(Options options, std::string work) : options_(std::move(options)), work_(work) {
    tachymark_ = options_.build + "/tachymark";
    server_ = options_.build + "/tests/tachymark-test-server";
    emulator_ = options_.build + "/tests/tachymark-link-emulator";
  }

  bool run(std::vector<Row>& rows) {
    std::vector<Path> paths;
    if (options_.smoke) {
      paths.push_back({100e6, 20, "cubic", false});
    } else {
      for (const char* cc : {"cubic", "bbr"}) {
        for (double rate : {100e6, 500e6}) {
          for (int rtt : {20, 50, 100}) {
            for (bool scaling : {false, true}) {
              if (options_.constant) paths.push_back({rate, rtt, cc, scaling});
            }
          }
        }
      }
      // A link that gets twice as fast, or half as fast, early or late in each stage.
      for (const char* cc : {"cubic", "bbr"}) {
        for (const auto& [from, to] : {std::pair{100e6, 200e6}, std::pair{200e6, 100e6}}) {
          for (double at : {3.0, 6.0}) {
            for (bool scaling : {false, true}) {
              if (options_.steps) paths.push_back({from, 50, cc, scaling, to, at});
            }
          }
        }
      }
    }
    bool ok = true;
    for (const Path& path : paths) {
      Row row;
      row.path = path;
      std::fprintf(stderr, "%s ...\n", path.name().c_str());
      // Stable stop says little of a rate that has yet to change.
      row.ok = measure(row, false) &&
               (options_.smoke || !options_.stopRuns || path.stepRate > 0 || measure(row, true));
      if (!row.ok) {
        std::fprintf(stderr, "  failed: %s\n", row.failure.c_str());
        ok = false;
      }
      rows.push_back(row);
    }
    return ok;
  }

 private:
  // One whole test on the path; with `stableStop` only the stop times are kept.
  bool measure(Row& row, bool stableStop) {
    const Path& path = row.path;
    const std::string dir = work_ + "/" + std::to_string(runs_++);
    boost::filesystem::create_directories(dir);
    std::ostringstream settings;
    settings << "{\"app\": {\"saveTestResultUrl\": \"\"},\n"
             << " \"suite\": {\"global\": {\"engine\": {\"testDurationSeconds\": "
             << options_.seconds << ", \"threadCount\": 1},\n"
             << "   \"dynamic\": {\"stableStop\": {\"isEnabled\": "
             << (stableStop ? "true" : "false") << "},"
             << " \"download\": {\"isScalingEnabled\": " << (path.scaling ? "true" : "false")
             << "}, \"upload\": {\"isScalingEnabled\": " << (path.scaling ? "true" : "false")
             << "}}},\n"
             << "  \"testStage\": {\"latency\": {\"pingCount\": 10, \"method\": \"median\"}}},\n"
             << " \"servers\": [{\"id\": 1, \"host\": \"10.200.0.2:" << kServerPort
             << "\", \"name\": \"Emulated\", \"sponsor\": \"bench\", \"country\": \"here\"}]}\n";
    {
      std::ofstream out(dir + "/settings.json", std::ios::trunc);
      out << settings.str();
    }
    chmod((dir + "/settings.json").c_str(), 0600);

    const int limit = 4 * options_.seconds + 60;
    std::ostringstream server;
    server << server_ << " --listen \"$TACHYMARK_LINK_SERVER\" --port " << kServerPort
           << " --time-limit " << limit << " --log " << dir << "/server.log";
    std::ostringstream delay, step;
    delay << path.rttMillis / 2.0;
    if (path.stepRate > 0) {
      // The schedule counts from each direction's first full segment: its transfer's start.
      step << path.stepSeconds << ":" << static_cast<long long>(path.stepRate);
    }
    // Buffers large enough for every path here (a 500 Mbit/s, 100 ms path
    // holds 6.25 MB, and a window may need twice that).
    std::vector<std::string> argv = {emulator_,
                                     "--rate",
                                     std::to_string(static_cast<long long>(path.rate)),
                                     "--delay",
                                     delay.str(),
                                     "--queue-bdp",
                                     "1",
                                     "--cc",
                                     path.congestionControl,
                                     "--tcp-wmem",
                                     "4096 16384 67108864",
                                     "--tcp-rmem",
                                     "4096 131072 67108864",
                                     "--stats",
                                     dir + "/stats.json",
                                     "--server",
                                     server.str(),
                                     "--wait-listen",
                                     std::to_string(kServerPort),
                                     "--time-limit",
                                     std::to_string(limit),
                                     "--",
                                     tachymark_,
                                     "-s",
                                     "1",
                                     "-f",
                                     "json",
                                     "-v"};
    if (path.stepRate > 0) argv.insert(argv.begin() + 3, {"--rate-at", step.str()});
    const Finished finished = runToEnd(argv, dir, dir + "/stderr", limit + 30);
    if (finished.status != 0) {
      return fail(row, "the run ended with status " + std::to_string(finished.status) + " (" + dir +
                           "/stderr)");
    }
    boost::property_tree::ptree result, stats;
    try {
      // The result is tachymark's last line; the test server's port line may come before it.
      std::string output = finished.output;
      while (!output.empty() && output.back() == '\n') output.pop_back();
      const size_t lineStart = output.rfind('\n');
      std::istringstream text(lineStart == std::string::npos ? output
                                                             : output.substr(lineStart + 1));
      boost::property_tree::read_json(text, result);
      boost::property_tree::read_json(dir + "/stats.json", stats);
    } catch (const std::exception& e) {
      return fail(row, std::string("no result or counts to read: ") + e.what());
    }
    int downloads = 0, uploads = 0;
    countConnections(dir + "/server.log", downloads, uploads);
    struct Side {
      Direction* direction;
      const char* key;
      const char* emulated;
      int connections;
    };
    for (const Side& side : {Side{&row.download, "download", "down", downloads},
                             Side{&row.upload, "upload", "up", uploads}}) {
      const double figure = result.get<double>(std::string(side.key) + ".bandwidth", 0);
      const double bytes = result.get<double>(std::string(side.key) + ".bytes", 0);
      const double elapsed = result.get<double>(std::string(side.key) + ".elapsed", 0) / 1000.0;
      if (figure <= 0 || elapsed <= 0) return fail(row, std::string("no ") + side.key + " figure");
      if (stableStop) {
        side.direction->stopSeconds = elapsed;
        side.direction->stoppedFigure = figure;
        continue;
      }
      side.direction->figure = figure;
      side.direction->average = bytes / elapsed;
      side.direction->connections = side.connections;
      side.direction->carried = carriedBy(stats, side.emulated);
      if (!side.direction->carried.ok) {
        return fail(row, std::string("the emulator counted no ") + side.key);
      }
    }
    if (!stableStop) {
      row.latencyMillis = result.get<double>("ping.latency", 0);
      // Warnings (-v) name a refused server count; a true report must pass.
      std::ifstream err(dir + "/stderr");
      const std::string text((std::istreambuf_iterator<char>(err)),
                             std::istreambuf_iterator<char>());
      row.reportRefused = text.find("The server's upload count is not used") != std::string::npos;
    }
    return true;
  }

  bool fail(Row& row, const std::string& why) {
    if (row.failure.empty()) row.failure = why;
    return false;
  }

  Options options_;
  std::string work_;
  std::string tachymark_, server_, emulator_;
  int runs_ = 0;
};

double errorOf(const Direction& d) { return d.figure / d.carried.steady - 1.0; }
bool withinBounds(const Direction& d) {
  const double e = errorOf(d);
  return e >= -kMostBelow && e <= kMostAbove;
}

void printRows(const std::vector<Row>& rows, bool smoke) {
  std::printf(
      "\nFigures on emulated paths (queue one BDP; Mbit/s; error against what the path carried "
      "once the ramp was over%s)\n",
      smoke ? "; smoke run, not judged" : ", goal -2 % to +1 %");
  std::printf("%-44s %-8s %8s %8s %8s %7s %8s %5s %6s %7s %9s\n", "path", "stage", "figure",
              "carried", "ceiling", "error", "average", "conns", "ramp s", "stop s", "latency");
  for (const Row& row : rows) {
    if (!row.ok) {
      std::printf("%-44s failed: %s\n", row.path.name().c_str(), row.failure.c_str());
      continue;
    }
    const double ceiling = std::max(row.path.rate, row.path.stepRate) * kPayloadShare;
    for (const auto* d : {&row.download, &row.upload}) {
      const bool download = d == &row.download;
      char stop[16] = "-";
      if (d->stopSeconds > 0) std::snprintf(stop, sizeof stop, "%.1f", d->stopSeconds);
      std::printf("%-44s %-8s %8.2f %8.2f %8.2f %+6.2f%% %8.2f %5d %6.1f %7s %5.1f/%-3d%s%s\n",
                  download ? row.path.name().c_str() : "", download ? "download" : "upload",
                  d->figure * 8 / 1e6, d->carried.steady * 8 / 1e6, ceiling / 1e6,
                  100 * errorOf(*d), d->average * 8 / 1e6, d->connections, d->carried.rampSeconds,
                  stop, row.latencyMillis, row.path.rttMillis,
                  smoke || withinBounds(*d) ? "" : "  short",
                  !download && row.reportRefused ? "  (the server's count was refused)" : "");
    }
  }
  std::printf(
      "(ceiling: the higher rate's, of a path that steps; average: bytes over the whole stage; "
      "latency: measured/2 x delay, ms)\n");
}

std::string number(double value) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

bool writeJson(const std::vector<Row>& rows, const Options& options) {
  std::ofstream out(options.json, std::ios::trunc);
  out << "{\n  \"mode\": \"" << (options.smoke ? "smoke" : "full")
      << "\",\n  \"stageSeconds\": " << options.seconds << ",\n  \"paths\": [";
  const char* separator = "\n";
  for (const Row& row : rows) {
    out << separator << "    {\"rateBitsPerSecond\": " << number(row.path.rate)
        << ", \"rttMilliseconds\": " << row.path.rttMillis << ", \"congestionControl\": \""
        << row.path.congestionControl
        << "\", \"scaling\": " << (row.path.scaling ? "true" : "false")
        << ", \"stepRateBitsPerSecond\": " << number(row.path.stepRate)
        << ", \"stepSeconds\": " << number(row.path.stepSeconds)
        << ", \"serverCountRefused\": " << (row.reportRefused ? "true" : "false")
        << ", \"ok\": " << (row.ok ? "true" : "false");
    if (!row.ok) out << ", \"failure\": \"" << row.failure << "\"";
    out << ", \"latencyMilliseconds\": " << number(row.latencyMillis);
    for (const auto* d : {&row.download, &row.upload}) {
      out << ",\n     \"" << (d == &row.download ? "download" : "upload") << "\": {"
          << "\"figureBitsPerSecond\": " << number(d->figure * 8)
          << ", \"carriedBitsPerSecond\": " << number(d->carried.steady * 8)
          << ", \"ceilingBitsPerSecond\": "
          << number(std::max(row.path.rate, row.path.stepRate) * kPayloadShare)
          << ", \"error\": " << number(row.ok ? errorOf(*d) : 0.0)
          << ", \"averageBitsPerSecond\": " << number(d->average * 8)
          << ", \"connections\": " << d->connections
          << ", \"rampSeconds\": " << number(d->carried.rampSeconds)
          << ", \"stableStopSeconds\": " << number(d->stopSeconds)
          << ", \"stableStopFigureBitsPerSecond\": " << number(d->stoppedFigure * 8) << "}";
    }
    out << "}";
    separator = ",\n";
  }
  out << "\n  ]\n}\n";
  return static_cast<bool>(out);
}

}  // namespace
}  // namespace Quarn::Bench

int main(int argc, char** argv) {
  using namespace Quarn::Bench;
  Options options;
  options.build = programDirectory() + "/..";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--smoke") {
      options.smoke = true;
      options.seconds = 3;
    } else if (arg == "--seconds") {
      options.seconds = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--json") {
      options.json = value();
    } else if (arg == "--build") {
      options.build = value();
    } else if (arg == "--only" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "constant" || std::string(argv[i + 1]) == "steps")) {
      const std::string only = value();
      options.constant = only == "constant";
      options.steps = only == "steps";
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--no-stop-runs") {
      options.stopRuns = false;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--smoke] [--only constant|steps] [--seconds S] [--json FILE] "
                   "[--build DIR] [--keep] [--no-stop-runs]\n",
                   argv[0]);
      return 2;
    }
  }
  // Each run starts in a folder of its own.
  options.build = boost::filesystem::absolute(options.build).lexically_normal().string();
  char pattern[] = "/tmp/tachymark-paths-XXXXXX";
  const char* work = mkdtemp(pattern);
  if (work == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  Benchmark benchmark(options, work);
  std::vector<Row> rows;
  const bool ok = benchmark.run(rows);
  printRows(rows, options.smoke);
  if (!writeJson(rows, options)) std::fprintf(stderr, "cannot write %s\n", options.json.c_str());
  if (!ok) {
    std::fprintf(stderr, "some runs failed; their files are in %s\n", work);
    return 1;
  }
  if (options.keep) {
    std::fprintf(stderr, "the runs' files are in %s\n", work);
  } else {
    boost::filesystem::remove_all(work);
  }
  return 0;
}
