/*
 * Wraps sockets and a throughput calculator so that tests can compare what a stage asked for with
 * what moved. The recording and counting classes forward each read, write and count to the wrapped
 * object or base class; the recorders note a call before passing it on, the counting socket adds
 * up the result afterwards. TransferRig puts the recorder in front of the scripted socket, while
 * CountingSocketFactory wraps real ones and keeps them for the test to query. For uploads, the
 * server's own figure comes over a separate loopback connection.
 */
#include "support/engine/TransferStageSupport.h"

#include <regex>

#include "engine/measure/StableStop.h"
#include "support/platform/LoopbackClient.h"

namespace Quarn::Testing {

IoResult CallRecordingSocket::read(void* buffer, size_t length, OnEagain tolerateEagain,
                                   TransferFlagsUse useTransferFlags) {
  {
    // The lock covers the note alone, so reads() can be called while the inner read waits. Noting
    // first also keeps calls that fail, with the length asked for rather than the length moved.
    std::lock_guard<std::mutex> guard(mutex_);
    reads_.push_back({length, useTransferFlags == TransferFlagsUse::On});
  }
  return inner_->read(buffer, length, tolerateEagain, useTransferFlags);
}

IoResult CallRecordingSocket::write(const void* data, size_t length, OnEagain tolerateEagain,
                                    TransferFlagsUse useTransferFlags) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    writes_.push_back({length, useTransferFlags == TransferFlagsUse::On});
  }
  return inner_->write(data, length, tolerateEagain, useTransferFlags);
}

std::shared_ptr<CountingCalculator> CountingCalculator::forStage(
    const std::shared_ptr<IThreadFactory>& threads, const std::shared_ptr<SuiteClock>& clock,
    const Config::Stage& stage) {
  return std::make_shared<CountingCalculator>(
      threads, clock, std::make_shared<StableStop>(Config::StableStop()),
      stage.maxBytesPerConnection, stage.testDurationSeconds, stage.minTestDurationSeconds,
      stage.threadCount, stage.type, Config::kMeasureMethodClient);
}

ThroughputUpdate CountingCalculator::addBytes(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    handed_ += bytes;
    counts_.push_back(bytes);
  }
  return ThroughputCalculator::addBytes(bytes);
}

TransferRig::TransferRig(StageType type) : harness(type) {
  host = std::make_shared<PayloadHost>(harness.threads, harness.suiteClock, Config::Suite());
  host->setListener(harness.listener);
  host->config().setServer(harness.server);
  harness.host = host;
  recorder = std::make_shared<CallRecordingSocket>(harness.socket);
  // The maker captures `this`, so the rig must stay in place while the factory can call it. Each
  // call returns the same recorder, so the notes of several connections would run together.
  harness.socketFactory->setSocketMaker(
      [this](const FakeSocketFactory::Call& call) -> std::shared_ptr<ISocket> {
        harness.socket->setDestination(call.address, call.port);
        return recorder;
      });
  // No byte limit, one connection, no minimum duration: tests set what they need.
  harness.stageConfig.minTestDurationSeconds = 0;
  harness.stageConfig.testDurationSeconds = 15;
}

TcpCounters CountingSocket::tcpCounters() {
  const TcpCounters counters = inner_->tcpCounters();
  if (counters.receivedInOrder > 0) {
    // With 10000 bytes in order and 3 segments of 1400 beyond a gap, 14200 have arrived. A count
    // or size that is not positive adds nothing.
    const int64_t beyondGap = counters.outOfOrderSegments > 0 && counters.segmentSize > 0
                                  ? counters.outOfOrderSegments * counters.segmentSize
                                  : 0;
    const auto seen = static_cast<uint64_t>(counters.receivedInOrder + beyondGap);
    uint64_t before = arrived_.load();
    // Raises the maximum without a lock: a failed exchange reloads `before`, and the loop ends
    // once another thread has stored as much or more.
    while (seen > before && !arrived_.compare_exchange_weak(before, seen)) {
    }
  }
  return counters;
}

IoResult CountingSocket::read(void* buffer, size_t length, OnEagain tolerateEagain,
                              TransferFlagsUse useTransferFlags) {
  IoResult result = inner_->read(buffer, length, tolerateEagain, useTransferFlags);
  if (result.ok) read_ += static_cast<uint64_t>(result.bytes);
  return result;
}

IoResult CountingSocket::write(const void* data, size_t length, OnEagain tolerateEagain,
                               TransferFlagsUse useTransferFlags) {
  IoResult result = inner_->write(data, length, tolerateEagain, useTransferFlags);
  if (result.ok) written_ += static_cast<uint64_t>(result.bytes);
  return result;
}

std::vector<std::shared_ptr<CountingSocket>> CountingSocketFactory::sockets() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::shared_ptr<CountingSocket>> used;
  for (const auto& socket : sockets_) {
    // A socket that has written nothing yet is left out, even if it is open.
    if (socket->bytesWritten() > 0) used.push_back(socket);
  }
  return used;
}

std::shared_ptr<ISocket> CountingSocketFactory::createSocket(
    std::shared_ptr<ResolvedAddresses> addresses, uint16_t port, uint8_t timeoutSeconds,
    uint32_t sendBufferSize, uint32_t receiveBufferSize) {
  auto inner = real_.createSocket(std::move(addresses), port, timeoutSeconds, sendBufferSize,
                                  receiveBufferSize);
  if (!inner) return nullptr;
  auto socket = std::make_shared<CountingSocket>(inner);
  std::lock_guard<std::mutex> guard(mutex_);
  // Shared ownership keeps the counts readable after the stage has dropped its socket.
  sockets_.push_back(socket);
  return socket;
}

uint64_t serverReceived(const TestServer& server, const std::string& testId) {
  Testing::LoopbackClient client(server.port());
  if (!client.connected()) return 0;
  if (client.exchange("HI " + testId + "\n").rfind("HELLO", 0) != 0) return 0;
  if (client.exchange("UPLOAD_STATS 0 20 0\n") != "OK\n") return 0;
  std::smatch match;
  const std::string report = client.readLine();
  // `match` points into `report`, which must therefore outlive it. A line holding "b":4096 gives
  // 4096; the first such field counts.
  if (!std::regex_search(report, match, std::regex("\"b\":([0-9]+)"))) return 0;
  return std::stoull(match[1]);
}

}  // namespace Quarn::Testing
