#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/support/ChildProcess.h"

// The general throughput tools a user would reach for instead of tachymark,
// each run against a server of its own on 127.0.0.1 at its default settings.
// Both take the same options for what is measured: -s, -c, -B, -p, -t, -P and
// -R (reverse: the server sends, the client receives).
namespace Quarn::Bench {

// What one run of a peer's client moved.
struct PeerTransfer {
  bool ok = false;
  double bitsPerSecond = 0;  // as the tool reports it
  double bytes = 0;
  double cpuSeconds = 0;  // the client process's user + system time
  long peakResidentKiB = 0;
  std::string failure;  // why it did not run, when !ok
};

class Peer {
 public:
  virtual ~Peer() = default;

  // "iperf3", "iperf2".
  virtual const char* name() const = 0;
  // The client's and server's program; empty when the tool is not installed.
  const std::string& program() const { return program_; }
  bool installed() const { return !program_.empty(); }

  // Starts the tool's server on a free loopback port, in place of any running
  // one; `work` holds its log.
  bool startServer(const std::string& work);
  void stopServer() {
    server_.stop();
    port_ = 0;
  }
  bool serving() const { return port_ > 0; }

  // One transfer: the client receives (download) or sends (upload) over
  // `connections` streams for `seconds`.
  PeerTransfer transfer(bool upload, int connections, double seconds, const std::string& work);

 protected:
  // `reportFlags` ask the client for the report that readReport reads.
  Peer(const std::string& program, std::vector<std::string> reportFlags)
      : program_(findOnPath(program)), reportFlags_(std::move(reportFlags)) {}

  // Reads the client's report into `moved` (rate and bytes); false when it shows none.
  virtual bool readReport(const std::string& output, PeerTransfer& moved) const = 0;

 private:
  std::string program_;
  std::vector<std::string> reportFlags_;
  Daemon server_;
  int port_ = 0;
};

// iperf3 (a single-threaded client in Debian 12's 3.12), with its JSON report.
std::unique_ptr<Peer> makeIperf3();
// iperf 2 (a thread per stream), with its CSV report.
std::unique_ptr<Peer> makeIperf2();

}  // namespace Quarn::Bench
