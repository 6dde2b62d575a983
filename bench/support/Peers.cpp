/*
 * Runs iperf3 and iperf 2 as separate processes and brings their differing reports into one form.
 * Peer holds the common course: startServer launches the server on a free port, transfer runs the
 * client against it, and the subclass's readReport takes rate and bytes from the client's output.
 * CPU time and peak memory come from the finished process instead. startServer must have succeeded
 * before transfer, which passes port_ on as it stands.
 */
#include "bench/support/Peers.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace Quarn::Bench {

namespace {

// %g drops needless zeros: 10 gives "10" and 0.5 gives "0.5".
std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

class Iperf3 : public Peer {
 public:
  Iperf3() : Peer("iperf3", {"-J"}) {}
  const char* name() const override { return "iperf3"; }

 private:
  bool readReport(const std::string& output, PeerTransfer& moved) const override {
    // Text that is not JSON and a report without these keys both throw, and both end as a failure
    // message, not as an exception in the benchmark.
    try {
      boost::property_tree::ptree report;
      std::istringstream text(output);
      boost::property_tree::read_json(text, report);
      // What arrived, in either direction.
      moved.bitsPerSecond = report.get<double>("end.sum_received.bits_per_second");
      moved.bytes = report.get<double>("end.sum_received.bytes");
      return moved.bytes > 0;
    } catch (const std::exception& e) {
      moved.failure = std::string("iperf3's report does not read: ") + e.what();
      return false;
    }
  }
};

class Iperf2 : public Peer {
 public:
  // The program is looked up as iperf, while name() says iperf2 in messages and file names.
  Iperf2() : Peer("iperf", {"-y", "C"}) {}
  const char* name() const override { return "iperf2"; }

 private:
  // One CSV line per stream: time, addresses and ports, stream id, interval, bytes,
  // bits per second. Streams are summed.
  bool readReport(const std::string& output, PeerTransfer& moved) const override {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> fields;
      std::istringstream cells(line);
      for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
      // Counting a sum line would double the result: two streams of 500 bytes and their sum of
      // 1000 would add up to 2000.
      if (fields.size() < 9 || fields[5] == "-1") continue;  // a sum line, where one is printed
      moved.bytes += std::atof(fields[7].c_str());
      moved.bitsPerSecond += std::atof(fields[8].c_str());
    }
    if (moved.bytes > 0) return true;
    moved.failure = "iperf2 reported no stream";
    return false;
  }
};

}  // namespace

bool Peer::startServer(const std::string& work) {
  // Also sets port_ to 0, so any failure below leaves serving() false.
  stopServer();
  if (!installed()) return false;
  const int port = freeLoopbackPort();
  if (port > 0 &&
      server_.start({program_, "-s", "-B", "127.0.0.1", "-p", std::to_string(port)},
                    work + "/" + name() + "-server.log") &&
      waitForListener(port, 10)) {
    port_ = port;
  }
  return serving();
}

PeerTransfer Peer::transfer(bool upload, int connections, double seconds, const std::string& work) {
  PeerTransfer moved;
  const std::string errors = work + "/" + name() + ".stderr";
  // runToEnd appends standard error, so without this an earlier run's message could end up in this
  // run's failure text.
  std::remove(errors.c_str());
  std::vector<std::string> arguments = {program_,
                                        "-c",
                                        "127.0.0.1",
                                        "-p",
                                        std::to_string(port_),
                                        "-t",
                                        secondsText(seconds),
                                        "-P",
                                        std::to_string(connections)};
  arguments.insert(arguments.end(), reportFlags_.begin(), reportFlags_.end());
  if (!upload) arguments.push_back("-R");
  // The deadline leaves ample room for a slow start or finish: a 10 s transfer may take 100 s.
  const Finished finished = runToEnd(arguments, work, errors, 4 * seconds + 60);
  moved.cpuSeconds = finished.cpuSeconds;
  moved.peakResidentKiB = finished.peakResidentKiB;
  if (finished.status != 0) {
    moved.failure = std::string(name()) + " ended with status " + std::to_string(finished.status);
  } else {
    moved.ok = readReport(finished.output, moved) && std::isfinite(moved.bitsPerSecond);
  }
  if (!moved.ok) {
    // The tool's own word on it, when it said one.
    std::ifstream in(errors);
    std::string line, last;
    // Keeps the last line that is not empty.
    while (std::getline(in, line)) {
      if (!line.empty()) last = line;
    }
    if (!last.empty()) moved.failure += " (" + last + ")";
  }
  return moved;
}

std::unique_ptr<Peer> makeIperf3() { return std::make_unique<Iperf3>(); }
std::unique_ptr<Peer> makeIperf2() { return std::make_unique<Iperf2>(); }

}  // namespace Quarn::Bench
