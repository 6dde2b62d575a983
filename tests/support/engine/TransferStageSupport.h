// What the download and upload stage tests add to the stage harness: a suite
// stand-in with a payload pool, a socket that records the size and flags of every
// call it passes to the scripted socket, a calculator that keeps every count, and
// for the integration tests real sockets that count what they carried.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/measure/ThroughputCalculator.h"
#include "engine/protocol/RandomBytePool.h"
#include "platform/posix/SocketFactory.h"
#include "support/engine/StageHarness.h"
#include "support/platform/ScriptedSocket.h"
#include "support/platform/TestServer.h"

namespace Quarn::Testing {

class PayloadHost : public FakeStageHost {
 public:
  PayloadHost(std::shared_ptr<IThreadFactory> threads, std::shared_ptr<SuiteClock> clock,
              const Config::Suite& config)
      : FakeStageHost(threads, std::move(clock), config), pool_(1048576, 99, threads) {}

  void setPayloadAvailable(bool available) { payload_ = available; }
  void setKernelAccelerator(bool present) { kernel_ = present; }

  // IStageHost
  std::optional<RandomBytePool::Cursor> getPayloadCursor() override {
    if (!payload_) return std::nullopt;
    return pool_.cursor();
  }
  bool hasKernelAccelerator() override { return kernel_; }

 private:
  RandomBytePool pool_;
  bool payload_ = true;
  bool kernel_ = false;
};

// Passes every call to the scripted socket and notes what the stage asked for.
class CallRecordingSocket : public ISocket {
 public:
  struct Call {
    size_t length;
    bool transferFlags;
  };

  explicit CallRecordingSocket(std::shared_ptr<ScriptedSocket> inner) : inner_(std::move(inner)) {}

  std::vector<Call> reads() {
    std::lock_guard<std::mutex> guard(mutex_);
    return reads_;
  }
  std::vector<Call> writes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return writes_;
  }

  // ISocket
  std::string destinationAddress() override { return inner_->destinationAddress(); }
  uint16_t port() override { return inner_->port(); }
  bool isOpen() override { return inner_->isOpen(); }
  bool isConnected() override { return inner_->isConnected(); }
  StatusResult open() override { return inner_->open(); }
  IoResult read(void* buffer, size_t length, OnEagain tolerateEagain,
                TransferFlagsUse useTransferFlags) override;
  IoResult write(const void* data, size_t length, OnEagain tolerateEagain,
                 TransferFlagsUse useTransferFlags) override;
  using ISocket::read;
  using ISocket::write;
  void setSourceBinding(const SourceBinding& binding) override {
    inner_->setSourceBinding(binding);
  }
  void setTransferFlags(uint8_t flags) override { inner_->setTransferFlags(flags); }
  int64_t unacknowledgedBytes() override { return inner_->unacknowledgedBytes(); }
  TcpCounters tcpCounters() override { return inner_->tcpCounters(); }
  void close() override { inner_->close(); }
  int fd() override { return inner_->fd(); }

 private:
  const std::shared_ptr<ScriptedSocket> inner_;
  std::mutex mutex_;
  std::vector<Call> reads_;   // guarded by mutex_
  std::vector<Call> writes_;  // guarded by mutex_
};

// A calculator that also keeps the sum of every count handed to it, the first
// (which only starts its clock) included.
class CountingCalculator : public ThroughputCalculator {
 public:
  using ThroughputCalculator::ThroughputCalculator;

  static std::shared_ptr<CountingCalculator> forStage(
      const std::shared_ptr<IThreadFactory>& threads, const std::shared_ptr<SuiteClock>& clock,
      const Config::Stage& stage);

  uint64_t handedBytes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return handed_;
  }
  std::vector<uint64_t> counts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return counts_;
  }

  // ThroughputCalculator
  ThroughputUpdate addBytes(uint64_t bytes) override;

 private:
  std::mutex mutex_;
  uint64_t handed_ = 0;           // guarded by mutex_
  std::vector<uint64_t> counts_;  // guarded by mutex_
};

// The harness with a PayloadHost as the suite and a CallRecordingSocket around the
// scripted socket of its first connection.
struct TransferRig {
  explicit TransferRig(StageType type);

  // A fresh calculator for the stage configuration as it stands.
  std::shared_ptr<CountingCalculator> calculator() {
    return CountingCalculator::forStage(harness.threads, harness.suiteClock, harness.stageConfig);
  }

  ScriptedSocket& script() { return *harness.socket; }
  FakeClock& clock() { return *harness.clock; }

  StageHarness harness;
  std::shared_ptr<PayloadHost> host;
  std::shared_ptr<CallRecordingSocket> recorder;
};

// Counts what passes through a real socket.
class CountingSocket : public ISocket {
 public:
  explicit CountingSocket(std::shared_ptr<ISocket> inner) : inner_(std::move(inner)) {}

  uint64_t bytesRead() const { return read_.load(); }
  uint64_t bytesWritten() const { return written_.load(); }
  // The most that had arrived by the last time anyone asked the kernel: in
  // order, and every segment that came beyond a gap reckoned full; or what was
  // read when that is more.
  uint64_t bytesArrived() const { return std::max(arrived_.load(), read_.load()); }

  // ISocket
  std::string destinationAddress() override { return inner_->destinationAddress(); }
  uint16_t port() override { return inner_->port(); }
  bool isOpen() override { return inner_->isOpen(); }
  bool isConnected() override { return inner_->isConnected(); }
  StatusResult open() override { return inner_->open(); }
  IoResult read(void* buffer, size_t length, OnEagain tolerateEagain,
                TransferFlagsUse useTransferFlags) override;
  IoResult write(const void* data, size_t length, OnEagain tolerateEagain,
                 TransferFlagsUse useTransferFlags) override;
  using ISocket::read;
  using ISocket::write;
  InterfaceInfo getInterfaceInfo() override { return inner_->getInterfaceInfo(); }
  void setSourceBinding(const SourceBinding& binding) override {
    inner_->setSourceBinding(binding);
  }
  void setTransferFlags(uint8_t flags) override { inner_->setTransferFlags(flags); }
  int64_t unacknowledgedBytes() override { return inner_->unacknowledgedBytes(); }
  TcpCounters tcpCounters() override;
  void close() override { inner_->close(); }
  int fd() override { return inner_->fd(); }

 private:
  const std::shared_ptr<ISocket> inner_;
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> arrived_{0};  // the most the kernel told, as bytesArrived reckons
};

// The system's sockets, each wrapped in a CountingSocket that the test can read.
class CountingSocketFactory : public ISocketFactory {
 public:
  // The sockets that carried a connection (address probes carry nothing).
  std::vector<std::shared_ptr<CountingSocket>> sockets();

  // ISocketFactory
  std::shared_ptr<ISocket> createSocket(std::shared_ptr<ResolvedAddresses> addresses, uint16_t port,
                                        uint8_t timeoutSeconds, uint32_t sendBufferSize,
                                        uint32_t receiveBufferSize) override;
  std::shared_ptr<ISocket> createUdpSocket(std::shared_ptr<ResolvedAddresses> addresses,
                                           uint16_t port, uint8_t timeoutSeconds) override {
    return real_.createUdpSocket(std::move(addresses), port, timeoutSeconds);
  }
  std::shared_ptr<ISocket> createSocketFromFd(int fd) override {
    return real_.createSocketFromFd(fd);
  }
  std::shared_ptr<INameResolver> createNameResolver() override {
    return real_.createNameResolver();
  }
  InterfaceInfo getInterfaceInfo(const std::string& host, uint16_t port) override {
    return real_.getInterfaceInfo(host, port);
  }
  ConnectionAttempt openConnection(ResolvedAddresses& addresses, uint16_t port,
                                   uint32_t connectTimeoutMillis,
                                   uint32_t receiveTimeoutMillis) override {
    return real_.openConnection(addresses, port, connectTimeoutMillis, receiveTimeoutMillis);
  }

 private:
  Posix::SocketFactory real_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<CountingSocket>> sockets_;  // guarded by mutex_
};

// The bytes the server received for the test, by its upload report stream; 0
// when the report cannot be had.
uint64_t serverReceived(const TestServer& server, const std::string& testId);

}  // namespace Quarn::Testing
