#pragma once

#include <array>
#include <string>
#include <vector>

// The figures the loopback benchmark gathers, and how it prints and stores them.
namespace Quarn::Bench {

// The programs measured in each cell: tachymark at the transfer stages' defaults
// and with 1 MiB blocks, the bare reference client, and the two peers.
enum Tool { kTachymark, kTachymarkBlock, kReference, kIperf3, kIperf2, kToolCount };
const char* toolName(int tool);
bool isPeer(int tool);

// What one direction of one run moved.
struct Measured {
  double bitsPerSecond = 0;  // as the program reports it
  double bytes = 0;          // moved while cpuSeconds were spent
  double cpuSeconds = 0;
};

// Every run of one program in one cell.
struct Series {
  bool missing = false;   // not installed (peers only)
  bool measured = false;  // this program runs in this benchmark mode at all
  std::vector<double> rates;
  double bytes = 0;
  double cpuSeconds = 0;

  void add(const Measured& run);
  bool hasFigures() const { return !rates.empty() && bytes > 0; }
  double rate() const;      // median bits per second
  double cpuPerGB() const;  // CPU seconds per 10^9 bytes, over all runs
};

struct Cell {
  bool upload = false;
  int connections = 0;
  std::array<Series, kToolCount> tools;

  const char* direction() const { return upload ? "upload" : "download"; }
  // The best peer's rate (highest) and CPU per GB (lowest); 0 when no peer has figures.
  double bestPeerRate() const;
  double bestPeerCpu() const;
};

struct AccuracyRow {
  const char* direction;
  double paced;  // bits per second in all; of a rate that steps, what it carried
  double reported;
  // A rate that steps: the first and the second rate (bits per second) and
  // the stage's second at which the second began (0: no step).
  double from = 0;
  double to = 0;
  double stepSeconds = 0;
};

struct MemoryRow {
  int connections;
  long peakResidentKiB;
};

struct Figures {
  bool smoke = false;
  double seconds = 0;
  int runs = 0;
  int pings = 0;
  int accuracyConnections = 0;
  std::vector<Cell> cells;
  std::vector<MemoryRow> memory;
  std::vector<AccuracyRow> accuracy;
  double tachymarkLatency = 0;
  double referenceLatency = 0;

  Cell* find(bool upload, int connections);
  const Cell* find(bool upload, int connections) const;
};

void printFigures(const Figures& figures);
bool writeJson(const Figures& figures, const std::string& path);

}  // namespace Quarn::Bench
