#include "engine/stages/StageLatency.h"

#include <algorithm>
#include <list>
#include <numeric>
#include <string>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "engine/config/StatisticType.h"
#include "platform/Logger.h"

namespace Quarn {
namespace {

constexpr uint32_t kNoHttpUrl = 2;

// Needs at least one sample, since the count is the divisor. Integer division drops the fraction:
// 10 and 11 give 10.
int64_t mean(const std::deque<int64_t>& samples) {
  const int64_t sum = std::accumulate(samples.begin(), samples.end(), int64_t{0});
  return sum / static_cast<int64_t>(samples.size());
}

// The configured statistic over at least one sample, in the order they were taken.
int64_t latencyStatistic(const std::deque<int64_t>& samples, StatisticType method) {
  switch (method) {
    case StatisticType::Mean:
      return mean(samples);
    case StatisticType::TrimmedMean: {
      // One or two samples have nothing left once the lowest and highest are dropped, and two
      // would make the divisor below zero, so the plain mean is used.
      if (samples.size() <= 2) return mean(samples);
      std::vector<int64_t> sorted(samples.begin(), samples.end());
      std::sort(sorted.begin(), sorted.end());
      // Skips one sample at each end of the sorted copy: 10, 50, 12, 14 sorts to 10, 12, 14, 50
      // and gives (12 + 14) / 2 = 13.
      const int64_t sum = std::accumulate(sorted.begin() + 1, sorted.end() - 1, int64_t{0});
      return sum / static_cast<int64_t>(sorted.size() - 2);
    }
    case StatisticType::Min:
      return *std::min_element(samples.begin(), samples.end());
    case StatisticType::Median: {
      // A copy: the jitter needs the samples in the order they were taken.
      std::vector<int64_t> sorted(samples.begin(), samples.end());
      std::sort(sorted.begin(), sorted.end());
      // The lower middle index. Five samples give m = 2, the exact middle; four give m = 1, so
      // elements 1 and 2 are averaged.
      const size_t m = (sorted.size() - 1) / 2;
      if (sorted.size() % 2 == 1) return sorted[m];
      return (sorted[m] + sorted[m + 1]) / 2;
    }
  }
  return 0;
}

double millis(int64_t micros) { return static_cast<double>(micros) / 1000.0; }

}  // namespace

// The base gets 0 for both start times because run takes its own pair. A configured ping count of
// 0 becomes the default, which also keeps the divisor of the progress above zero.
StageLatency::StageLatency(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
                           std::shared_ptr<ConnectionResolver> resolver,
                           std::shared_ptr<ThroughputCalculator> calculator,
                           std::shared_ptr<EngineStats::LatencyStats> latencyStats,
                           std::weak_ptr<IProgressListener> listener)
    : Stage(std::move(suite), config, std::move(resolver), std::move(calculator),
            std::move(listener), 0, 0, false),
      latencyStats_(std::move(latencyStats)),
      pingCount_(config.pingCount == 0 ? kDefaultPingCount : config.pingCount) {}

void StageLatency::run() {
  const std::pair<int64_t, int64_t> start = getClockPair();
  runStartTime_ = start.first;
  runStartWallTime_ = start.second;

  const LatencyAttempt tcp = runTcp();
  lastError_ = tcp.error;
  // A run stopped before its first ping returns ok with no samples; it falls through to the error
  // below, without a cause from the TCP attempt.
  if (tcp.ok && !samples_.empty()) {
    if (connectionStats_) connectionStats_->close(now());
    return;
  }
  // The line protocol is the only way this stage measures.
  std::list<Error> causes;
  if (!tcp.ok) causes.push_back(tcp.error);
  causes.emplace_back(kNoHttpUrl, "No HTTP URL available");
  onError(Error(kErrorTestFailed, "Latency test failed", causes));
}

LatencyAttempt StageLatency::runTcp() {
  const Error connected = connect();
  if (connected.isError()) {
    return {false, Error(kErrorCode, "Socket could not be initialized", connected)};
  }
  const Error greeted = hello();
  if (greeted.isError()) {
    const Error handshake(kErrorProtocol, "Hello handshake failed with the server", greeted);
    return {false, Error(kErrorCode, "Hello handshake failed with the server", handshake)};
  }
  if (auto listener = getProgressListener()) {
    listener->onServerVersion(source(), getServerMajor(), getServerMinor(), getServerPatch(),
                              getServerBuild());
  }

  const std::shared_ptr<ISocket> socket = getSocket();
  std::vector<uint8_t> reply(kPingReplySize, 0);
  queryClientAddress(socket);

  bool discardReported = false;
  for (uint64_t i = 0; i < pingCount_ && isActive(); ++i) {
    const int64_t discarded = discardWaiting(*socket, reply);
    if (discarded > 0 && !discardReported) {
      writeLog(
          4, __LINE__,
          "Ping %d: %lld bytes that arrived before it was sent were discarded (no answer to it)",
          static_cast<int>(i + 1), static_cast<long long>(discarded));
      discardReported = true;
    }
    const std::string command = "PING " + std::to_string(now()) + "\n";
    const int64_t sent = now();
    const IoResult written = sendCommand(command, socket);
    if (!written.ok) return {false, Error(kErrorCode, "Cannot write", written.error)};

    // The whole line: a reply split over two segments must not leave its tail to
    // be taken for the answer to the next ping.
    const IoResult read = readReplyLine(*socket, reply.data(), reply.size());
    if (!read.ok) return {false, Error(kErrorCode, "Cannot read", read.error)};
    if (read.bytes == 0) {
      return {false, Error(kErrorCode, "Cannot read",
                           Error(kErrorNothingRead, "Could not read bytes from result"))};
    }
    if (isErrorReply(reply.data(), read.bytes, false)) {
      return {false, Error(kErrorCode, "Protocol error", Error(kErrorProtocol, "Protocol error"))};
    }

    const int64_t sample = now() - sent;
    samples_.push_back(sample);
    lastSample_ = sample;
    if (latencyStats_) latencyStats_->addPing(sample);
    onPing(false);
  }
  // Also after a cancel: the samples taken so far are the result.
  onFinalPing(false);
  return {true, Error()};
}

int64_t StageLatency::discardWaiting(ISocket& socket, std::vector<uint8_t>& buffer) {
  // Only what waits now: a server that keeps sending cannot hold the stage here.
  const int64_t waiting = socket.unreadBytes();
  int64_t discarded = 0;
  while (discarded < waiting) {
    const size_t wanted = static_cast<size_t>(
        std::min<int64_t>(waiting - discarded, static_cast<int64_t>(buffer.size())));
    const IoResult read = socket.read(buffer.data(), wanted, OnEagain::Fail, TransferFlagsUse::Off);
    // The ping's own read reports a broken connection.
    if (!read.ok || read.bytes <= 0) break;
    discarded += read.bytes;
  }
  return discarded;
}

void StageLatency::queryClientAddress(const std::shared_ptr<ISocket>& socket) {
  if (!socket) return;
  NetworkInfo info(socket->getInterfaceInfo());
  const IoResult written = sendCommand("GETIP\n", socket);
  if (!written.ok) {
    reportErrorWithCause(kErrorCode, "Cannot write: ", written);
    return;
  }
  std::vector<uint8_t> reply(kAddressReplySize, 0);
  // Reads at most one byte less than the buffer holds, so its last byte stays zero.
  const IoResult read = readReplyLine(*socket, reply.data(), reply.size() - 1);
  if (!read.ok) {
    reportErrorWithCause(kErrorCode, "Cannot read: ", read);
    return;
  }
  const size_t length = static_cast<size_t>(read.bytes);
  std::vector<std::string> pieces;
  const std::string text = decodeReplyLine(reply.data(), length);
  // Without token compression two adjacent separators yield an empty piece, so the address must
  // follow the keyword after exactly one space.
  boost::split(pieces, text, boost::is_any_of(" \n"), boost::token_compress_off);
  const bool parsed =
      pieces.size() >= 2 && pieces[0] == "YOURIP" && info.setExternalAddress(pieces[1]);
  if (!parsed) {
    const std::string received(reinterpret_cast<const char*>(reply.data()), length);
    writeLog(4, __LINE__, "Failed parse ip response: %s", received.c_str());
  }

  // The stage may have been torn down while the read was blocking. An unparsed reply does not stop
  // the report; the listener still gets the interface details.
  if (isDone()) return;
  if (auto listener = getProgressListener()) {
    const TextResult address =
        connectionResolver_ ? connectionResolver_->nextAddressText() : TextResult();
    listener->onNetworkInfo(source(), address.ok ? address.text : std::string(), info);
  }
}

// With no samples the statistic, current value, jitter and progress stay 0, which keeps the
// statistic functions from being called on an empty deque.
Reading StageLatency::computeLatency(bool viaHttp) {
  const int64_t elapsed = now() - runStartTime_;
  int64_t latency = 0;
  int64_t current = 0;
  int64_t jitter = 0;
  double progress = 0.0;
  if (!samples_.empty()) {
    current = lastSample_;
    latency = latencyStatistic(samples_, config_.method);
    // Three samples of ten planned give 0.3; a cancelled run ends below 1.
    progress = static_cast<double>(samples_.size()) / static_cast<double>(pingCount_);
    jitter = computeJitter();
  }
  return Reading(latency, current, static_cast<uint64_t>(runStartTime_),
                 static_cast<uint64_t>(runStartWallTime_), elapsed, jitter, viaHttp ? 1 : 0,
                 lastError_, progress);
}

// The mean absolute difference between neighbouring samples, so it depends on the order they were
// taken: 10, 14, 12 gives (4 + 2) / 2 = 3. Fewer than two samples have no difference and give 0.
int64_t StageLatency::computeJitter() const {
  if (samples_.size() < 2) return 0;
  int64_t sum = 0;
  for (size_t i = 1; i < samples_.size(); ++i) {
    const int64_t step = samples_[i] - samples_[i - 1];
    sum += step < 0 ? -step : step;
  }
  return sum / static_cast<int64_t>(samples_.size() - 1);
}

// Must follow the push of the new sample, which the reading and the logged count include. Without
// a listener nothing is computed or logged.
void StageLatency::onPing(bool viaHttp) {
  if (isDone()) return;
  auto listener = getProgressListener();
  if (!listener) return;
  const Reading reading = computeLatency(viaHttp);
  writeLog(2, __LINE__, "Ping %d: %.2f ms (%.2fms %s, %.2fms jitter)",
           static_cast<int>(samples_.size()), millis(reading.currentLatency),
           millis(reading.latency), statisticTypeName(config_.method, true).c_str(),
           millis(reading.jitter));
  listener->onProgress(source(), reading);
}

// Unlike onPing, computes and logs the result even when no listener is there to receive it.
void StageLatency::onFinalPing(bool viaHttp) {
  if (isDone()) return;
  const Reading reading = computeLatency(viaHttp);
  writeLog(2, __LINE__, "Final Ping: %.2f ms", millis(reading.latency));
  if (auto listener = getProgressListener()) listener->onStageCompleted(source(), reading);
}

}  // namespace Quarn
