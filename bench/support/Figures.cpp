/*
 * Gathers the runs of each program into medians and CPU costs, compares them with the better peer,
 * and reports them as text tables or as JSON. Runs enter through Series::add(), and a Cell then
 * picks the peer figure to divide by. printFigures() and writeJson() work out ratios afresh from
 * the same accessors, so both reports rest on the same numbers and need the runs added first. A
 * missing value travels as 0 or NaN and ends up as "-" or null. Goals are judged in the printed
 * tables alone; the JSON holds plain figures.
 */
#include "bench/support/Figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "bench/support/BareClient.h"

namespace Quarn::Bench {

namespace {

// The goals, in the benchmark only.
constexpr double kThroughputGoal = 1.0;    // tachymark / best peer, at least
constexpr double kCpuGoal = 0.7;           // tachymark / best peer, at most
constexpr double kCpuGrowthGoal = 0.20;    // from 8 to 64 connections, less than
constexpr double kAccuracyGoal = 0.02;     // reported / paced, within
constexpr double kLatencyGoalMicros = 50;  // overhead, less than
constexpr int kGrowthFrom = 8;
constexpr int kGrowthTo = 64;

// Peak resident memory goals by connection count; none for other counts.
double memoryGoalMiB(int connections) {
  if (connections == 8) return 32;
  if (connections == 64) return 64;
  // 0 means that no goal is set: printFigures() then leaves the goal and verdict columns blank.
  return 0;
}

// "met" or "short" beside a figure in a full run; a smoke run has no goals.
const char* verdict(bool smoke, bool met) {
  if (smoke) return "-";
  return met ? "met" : "short";
}

// A tool's column: its figure, or why there is none.
std::string column(const Series& series, double value, const char* format) {
  // The order matters: a program that this mode leaves out shows "-" whatever its other flags say,
  // and "failed" remains for one that was due to run, is installed and still yielded no rates or
  // bytes.
  if (!series.measured) return "-";
  if (series.missing) return "missing";
  if (!series.hasFigures()) return "failed";
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string ratioText(double ratio) {
  // Callers pass 0 when there is nothing to divide by, so 0 prints as "-" and not as a ratio of
  // 0.000.
  if (ratio <= 0 || !std::isfinite(ratio)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ratio);
  return text;
}

// Relative rise in tachymark's CPU per GB between the two connection counts, as a fraction: 0.50 s
// at 8 and 0.58 s at 64 give 0.58 / 0.50 - 1 = 0.16, below the 0.20 goal. NaN when either cell is
// absent or has no CPU figure; the table then drops the row and the JSON says null.
double growth(const Figures& figures, bool upload) {
  const Cell* from = figures.find(upload, kGrowthFrom);
  const Cell* to = figures.find(upload, kGrowthTo);
  if (!from || !to) return NAN;
  const double before = from->tools[kTachymark].cpuPerGB();
  const double after = to->tools[kTachymark].cpuPerGB();
  return before > 0 && after > 0 ? after / before - 1 : NAN;
}

// JSON has no notation for NaN or infinity, hence null. Six significant digits remain, so
// 9412345678 is written as 9.41235e+09.
std::string number(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", x);
  return std::isfinite(x) ? std::string(text) : std::string("null");
}

// A tool's figure in the JSON file: null when it has none.
std::string jsonFigure(const Series& series, double value) {
  return series.hasFigures() ? number(value) : std::string("null");
}

}  // namespace

const char* toolName(int tool) {
  // Indexed by Tool, so the order must follow the enum; the same holds for the keys in
  // writeJson().
  static const char* const names[kToolCount] = {"tachymark", "tachymark 1 MiB", "reference",
                                                "iperf3", "iperf2"};
  return names[tool];
}

bool isPeer(int tool) { return tool == kIperf3 || tool == kIperf2; }

// Rates are kept one by one because the median needs them, while bytes and CPU time are summed.
// cpuPerGB() thus weighs runs by size: 4 s for 10 GB and 6 s for 30 GB give 10 / 40 = 0.25 s per
// GB, not the 0.30 that averaging 0.4 and 0.2 would give.
void Series::add(const Measured& run) {
  rates.push_back(run.bitsPerSecond);
  bytes += run.bytes;
  cpuSeconds += run.cpuSeconds;
}

double Series::rate() const { return median(rates); }

double Series::cpuPerGB() const { return bytes > 0 ? cpuSeconds / bytes * 1e9 : 0; }

double Cell::bestPeerRate() const {
  double best = 0;
  for (int tool = 0; tool < kToolCount; ++tool) {
    if (isPeer(tool) && tools[tool].hasFigures()) best = std::max(best, tools[tool].rate());
  }
  return best;
}

double Cell::bestPeerCpu() const {
  double best = 0;
  for (int tool = 0; tool < kToolCount; ++tool) {
    if (!isPeer(tool) || !tools[tool].hasFigures()) continue;
    const double cpu = tools[tool].cpuPerGB();
    if (best == 0 || cpu < best) best = cpu;
  }
  return best;
}

// The pointer leads into `cells`, so it is valid only until that vector grows or is reassigned.
Cell* Figures::find(bool upload, int connections) {
  for (Cell& cell : cells) {
    if (cell.upload == upload && cell.connections == connections) return &cell;
  }
  return nullptr;
}

const Cell* Figures::find(bool upload, int connections) const {
  // Without the cast this overload would call itself without end. The other one modifies nothing,
  // and its result becomes const again on return.
  return const_cast<Figures*>(this)->find(upload, connections);
}

void printFigures(const Figures& f) {
  const bool smoke = f.smoke;
  std::printf("tachymark loopback benchmark: %g s per transfer, median of %d run%s%s\n", f.seconds,
              f.runs, f.runs == 1 ? "" : "s", smoke ? " (smoke: no goals)" : "");
  std::printf("ratios are tachymark's against the best peer (iperf3 or iperf2) of each cell\n\n");

  std::printf("%-26s %10s %10s %10s %10s %10s %7s %7s %8s %6s\n", "throughput, Gbit/s", "tachymark",
              "1 MiB blk", "reference", "iperf3", "iperf2", "ratio", "1 MiB", "goal", "");
  for (const Cell& cell : f.cells) {
    char name[48];
    std::snprintf(name, sizeof name, "%s, %d conn.", cell.direction(), cell.connections);
    std::string figures[kToolCount];
    // Columns follow the Tool order, and the heading and the printf below spell out five of them;
    // a new tool needs all three changed together.
    for (int tool = 0; tool < kToolCount; ++tool) {
      figures[tool] = column(cell.tools[tool], cell.tools[tool].rate() / 1e9, "%.2f");
    }
    const double best = cell.bestPeerRate();
    const double ratio = best > 0 ? cell.tools[kTachymark].rate() / best : 0;
    // The 1 MiB variant counts towards the verdict only if it has figures; otherwise the default
    // run decides alone.
    const bool blocks = cell.tools[kTachymarkBlock].hasFigures();
    const double blockRatio = best > 0 && blocks ? cell.tools[kTachymarkBlock].rate() / best : 0;
    // Compares the unrounded ratios, so 0.9996 is printed as 1.000 and is still "short".
    const bool met =
        best > 0 && ratio >= kThroughputGoal && (!blocks || blockRatio >= kThroughputGoal);
    std::printf("%-26s %10s %10s %10s %10s %10s %7s %7s %8s %6s\n", name, figures[0].c_str(),
                figures[1].c_str(), figures[2].c_str(), figures[3].c_str(), figures[4].c_str(),
                ratioText(ratio).c_str(), ratioText(blockRatio).c_str(), ">= 1.00",
                best > 0 ? verdict(smoke, met) : "-");
  }

  std::printf("\n%-26s %10s %10s %10s %10s %10s %7s %7s %8s %6s\n", "client CPU s per GB",
              "tachymark", "1 MiB blk", "reference", "iperf3", "iperf2", "ratio", "", "goal", "");
  for (const Cell& cell : f.cells) {
    char name[48];
    std::snprintf(name, sizeof name, "%s, %d conn.", cell.direction(), cell.connections);
    std::string figures[kToolCount];
    for (int tool = 0; tool < kToolCount; ++tool) {
      figures[tool] = column(cell.tools[tool], cell.tools[tool].cpuPerGB(), "%.3f");
    }
    const double best = cell.bestPeerCpu();
    // Less is better here, the reverse of throughput: 0.18 s against a peer's 0.30 s is 0.6 and
    // meets the upper limit of 0.70.
    const double ratio = best > 0 ? cell.tools[kTachymark].cpuPerGB() / best : 0;
    std::printf("%-26s %10s %10s %10s %10s %10s %7s %7s %8s %6s\n", name, figures[0].c_str(),
                figures[1].c_str(), figures[2].c_str(), figures[3].c_str(), figures[4].c_str(),
                ratioText(ratio).c_str(), "", "<= 0.70",
                best > 0 ? verdict(smoke, ratio <= kCpuGoal) : "-");
  }

  std::printf("\n%-40s %12s %14s %8s %10s %6s\n", "figure", "tachymark", "reference", "ratio",
              "goal", "");
  for (bool upload : {false, true}) {
    const double grown = growth(f, upload);
    if (!std::isfinite(grown)) continue;
    char name[64];
    std::snprintf(name, sizeof name, "%s CPU per GB, %d to %d conn., %%",
                  upload ? "upload" : "download", kGrowthFrom, kGrowthTo);
    // Shown in percent but judged as a fraction: 0.16 prints as +16.0 and is compared with 0.20.
    std::printf("%-40s %+12.1f %14s %8s %10s %6s\n", name, grown * 100, "", "", "< +20",
                verdict(smoke, grown < kCpuGrowthGoal));
  }
  for (const MemoryRow& row : f.memory) {
    char name[64];
    std::snprintf(name, sizeof name, "peak resident MiB, %d conn.", row.connections);
    // 20480 KiB become 20.0 MiB. The goal is strict, so exactly 32 MiB at 8 connections is
    // "short".
    const double mebibytes = static_cast<double>(row.peakResidentKiB) / 1024;
    const double goal = memoryGoalMiB(row.connections);
    char goalText[16] = "";
    if (goal > 0) std::snprintf(goalText, sizeof goalText, "< %g", goal);
    std::printf("%-40s %12.1f %14s %8s %10s %6s\n", name, mebibytes, "", "", goalText,
                goal > 0 ? verdict(smoke, mebibytes < goal) : "");
  }
  for (const AccuracyRow& row : f.accuracy) {
    const double ratio = row.reported / row.paced;
    char name[64];
    char paced[32];
    // A second rate above 0 marks a stepped row. Its label then names both rates and the moment of
    // the step, and the comparison is with what the pacing carried.
    if (row.to > 0) {
      std::snprintf(name, sizeof name, "%s %g->%g Mbit/s at %.1f s, %d conn.", row.direction,
                    row.from / 1e6, row.to / 1e6, row.stepSeconds, f.accuracyConnections);
      std::snprintf(paced, sizeof paced, "%.2f (carried)", row.paced / 1e6);
    } else {
      std::snprintf(name, sizeof name, "%s paced %g Mbit/s, %d conn.", row.direction,
                    row.paced / 1e6, f.accuracyConnections);
      std::snprintf(paced, sizeof paced, "%.2f (paced)", row.paced / 1e6);
    }
    // The tolerance applies both ways: 98.5 reported for 100 paced is 0.985, which is 0.015 off
    // and "met"; 103 would be "short".
    std::printf("%-40s %12.2f %14s %8.4f %10s %6s\n", name, row.reported / 1e6, paced, ratio,
                "1 +- 0.02", verdict(smoke, std::fabs(ratio - 1) <= kAccuracyGoal));
  }
  // The goal concerns the difference between the two clients, not either latency: 61.0 and 48.5 µs
  // leave 12.5 µs of overhead. The row with both latencies therefore has no verdict.
  const double overhead = f.tachymarkLatency - f.referenceLatency;
  char name[64];
  std::snprintf(name, sizeof name, "idle latency, one CPU, us (%d)", f.pings);
  std::printf("%-40s %12.1f %14.1f %8s %10s %6s\n", name, f.tachymarkLatency, f.referenceLatency,
              "", "", "");
  std::printf("%-40s %12.1f %14s %8s %10s %6s\n", "latency overhead, us", overhead, "", "", "< 50",
              verdict(smoke, overhead < kLatencyGoalMicros));
}

bool writeJson(const Figures& f, const std::string& path) {
  // A failed open is not reported here; the stream stays in its failed state, later writes do
  // nothing, and the final flush returns false.
  std::ofstream out(path, std::ios::trunc);
  static const char* const keys[kToolCount] = {"tachymark", "tachymarkBlock1MiB", "reference",
                                               "iperf3", "iperf2"};
  out << "{\n  \"mode\": \"" << (f.smoke ? "smoke" : "full") << "\",\n"
      << "  \"secondsPerTransfer\": " << number(f.seconds) << ",\n"
      << "  \"runs\": " << f.runs << ",\n  \"peers\": {";
  const char* separator = "";
  // front() needs at least one cell. The first cell's `missing` flags speak for the whole
  // benchmark, and without cells "peers" is an empty object.
  if (!f.cells.empty()) {
    for (int tool = 0; tool < kToolCount; ++tool) {
      if (!isPeer(tool)) continue;
      out << separator << "\"" << keys[tool] << "\": \""
          << (f.cells.front().tools[tool].missing ? "missing" : "installed") << "\"";
      separator = ", ";
    }
  }
  out << "},\n  \"cells\": [";
  separator = "\n";
  for (const Cell& cell : f.cells) {
    out << separator << "    {\"direction\": \"" << cell.direction()
        << "\", \"connections\": " << cell.connections << ",\n     \"bitsPerSecond\": {";
    const char* inner = "";
    for (int tool = 0; tool < kToolCount; ++tool) {
      // A program that this mode leaves out gets no key at all, whereas one that ran without
      // yielding figures appears as null.
      if (!cell.tools[tool].measured) continue;
      out << inner << "\"" << keys[tool]
          << "\": " << jsonFigure(cell.tools[tool], cell.tools[tool].rate());
      inner = ", ";
    }
    out << "},\n     \"cpuSecondsPerGB\": {";
    inner = "";
    for (int tool = 0; tool < kToolCount; ++tool) {
      if (!cell.tools[tool].measured) continue;
      out << inner << "\"" << keys[tool]
          << "\": " << jsonFigure(cell.tools[tool], cell.tools[tool].cpuPerGB());
      inner = ", ";
    }
    const double bestRate = cell.bestPeerRate();
    const double bestCpu = cell.bestPeerCpu();
    out << "},\n     \"throughputRatio\": "
        << (bestRate > 0 ? number(cell.tools[kTachymark].rate() / bestRate) : "null")
        << ", \"blockThroughputRatio\": "
        << (bestRate > 0 && cell.tools[kTachymarkBlock].hasFigures()
                ? number(cell.tools[kTachymarkBlock].rate() / bestRate)
                : "null")
        << ", \"cpuRatio\": "
        << (bestCpu > 0 ? number(cell.tools[kTachymark].cpuPerGB() / bestCpu) : "null") << "}";
    // The separator goes before each item and gains its comma only after the first, so no trailing
    // comma can arise and an empty list is still valid JSON.
    separator = ",\n";
  }
  out << "\n  ],\n  \"cpuGrowth\": {\"from\": " << kGrowthFrom << ", \"to\": " << kGrowthTo
      << ", \"download\": " << number(growth(f, false))
      << ", \"upload\": " << number(growth(f, true)) << "},\n  \"peakResident\": [";
  separator = "";
  for (const MemoryRow& row : f.memory) {
    out << separator << "{\"connections\": " << row.connections
        << ", \"kibibytes\": " << row.peakResidentKiB << "}";
    separator = ", ";
  }
  out << "],\n  \"accuracy\": [";
  separator = "\n";
  for (const AccuracyRow& row : f.accuracy) {
    out << separator << "    {\"direction\": \"" << row.direction
        << "\", \"connections\": " << f.accuracyConnections
        << ", \"pacedBitsPerSecond\": " << number(row.paced)
        << ", \"reportedBitsPerSecond\": " << number(row.reported)
        << ", \"ratio\": " << number(row.reported / row.paced);
    // The step fields exist only for stepped rows, so a reader must treat them as optional.
    if (row.to > 0) {
      out << ", \"fromBitsPerSecond\": " << number(row.from)
          << ", \"toBitsPerSecond\": " << number(row.to)
          << ", \"stepSeconds\": " << number(row.stepSeconds);
    }
    out << "}";
    separator = ",\n";
  }
  out << "\n  ],\n  \"latency\": {\"pings\": " << f.pings
      << ", \"tachymarkMicros\": " << number(f.tachymarkLatency)
      << ", \"referenceMicros\": " << number(f.referenceLatency)
      << ", \"overheadMicros\": " << number(f.tachymarkLatency - f.referenceLatency) << "}\n}\n";
  // Flushing first brings out errors from data still in the buffer, such as a full disk; the
  // result covers every write since the open.
  return static_cast<bool>(out.flush());
}

}  // namespace Quarn::Bench
