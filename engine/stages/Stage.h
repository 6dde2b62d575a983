// The base of every test stage that talks to a test server over one TCP
// connection of the line protocol: connect, send a command and judge its reply,
// the greeting that opens every conversation, the capability query, and what
// reaches the progress listener (progress at most once per interval, completion,
// errors) until the stage is torn down.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "engine/connection/ConnectionResolver.h"
#include "engine/protocol/CommandEncryptor.h"
#include "engine/stages/BaseStage.h"
#include "engine/stages/DeliveryGauge.h"
#include "engine/stats/StageStats.h"
#include "platform/AcceleratedStage.h"
#include "platform/Error.h"
#include "platform/Socket.h"

namespace Quarn {

class Stage : public BaseStage, public IAcceleratedStage {
 public:
  // The greeting reply is read into a buffer of this size, one byte kept free.
  static constexpr size_t kGreetingBufferSize = 4096;
  static constexpr size_t kCapabilitiesReplySize = 1024;

  // `plainCommands` switches the stage's cipher to plain text whatever the suite
  // negotiated. Start times are suite-clock and wall-clock µs (0 when none).
  Stage(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
        std::shared_ptr<ConnectionResolver> resolver,
        std::shared_ptr<ThroughputCalculator> calculator, int64_t startTime, int64_t startWallTime,
        bool plainCommands);
  // Reports go to `listener` (the threaded stage) instead of the suite's listener.
  Stage(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
        std::shared_ptr<ConnectionResolver> resolver,
        std::shared_ptr<ThroughputCalculator> calculator, std::weak_ptr<IProgressListener> listener,
        int64_t startTime, int64_t startWallTime, bool plainCommands);
  // A throughput stage: its connection gets a record in `stats` (may be empty).
  Stage(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
        const std::shared_ptr<EngineStats::ThroughputStats>& stats,
        std::shared_ptr<ConnectionResolver> resolver,
        std::shared_ptr<ThroughputCalculator> calculator, std::weak_ptr<IProgressListener> listener,
        int64_t startTime, int64_t startWallTime, bool plainCommands);
  ~Stage() override = default;

  // BaseStage
  // Marks the stage done, records the connection's close and closes the socket,
  // which ends a read or write the stage thread is blocked in. Any thread.
  void teardown() override;
  void cancel() override;
  // The listener given at construction while it lives; the suite's listener when
  // none was given; nothing once the given listener is gone.
  std::shared_ptr<IProgressListener> getProgressListener() override;

  // Opens the stage's connection. A failure is reported (onError) and returned.
  // Stage thread.
  virtual Error connect();
  // Greets the server ("HI" with the test identifier) and reads its version. A
  // server that answers "ERROR" to an enciphered or rotated greeting is greeted
  // again with that mode off, here and for the rest of the suite. A failure is
  // reported (onError) and returned. Stage thread.
  virtual Error hello();
  // The code of this stage class's errors (greeting failures among them).
  virtual uint32_t getErrorCode() const = 0;
  // onError with a new record of this code and message.
  virtual void reportError(uint32_t code, const std::string& message);
  // The same, with the I/O result's error as the cause.
  void reportErrorWithCause(uint32_t code, const std::string& message, const IoResult& result);
  // Reports the error to the listener, unless the stage is done. A latency
  // stage only logs errors with a code other than 0.
  virtual void onError(const Error& error);
  // Hands the bytes moved since the last report to the calculator and reports
  // progress, at most once per progress interval unless `force` is set. Bytes
  // that undeliveredBytes() names stay for a later report. Stage thread.
  virtual void onProgress(bool force);
  // How many of the bytes not yet reported have not reached the peer (written,
  // but not yet acknowledged); 0 for a stage that counts what it received.
  virtual uint64_t undeliveredBytes() { return 0; }
  // Reports the calculator's reading as the stage's result, unless the stage is done.
  virtual void complete();

  // Encodes one command line and writes it with one write. Nothing is reported.
  IoResult sendCommand(const std::string& command, const std::shared_ptr<ISocket>& socket);
  IoResult sendCommand(const std::string& command);
  // Whether a reply of `length` bytes begins with `prefix`, decoded unless `raw`.
  bool replyStartsWith(const uint8_t* bytes, size_t length, const std::string& prefix, bool raw);
  // Whether the reply begins with "ERROR"; false for a negative length.
  bool isErrorReply(const uint8_t* bytes, int64_t length, bool raw);
  // "CAPABILITIES": the words of the server's answer; empty when the exchange failed.
  std::set<std::string> queryCapabilities();

  // Suite-clock µs; 0 without a clock.
  int64_t now();
  // The suite clock's now and the wall clock's µs in whole milliseconds.
  std::pair<int64_t, int64_t> getClockPair();
  // Neither done, nor cancelled, nor is the calculator complete.
  bool isRunning();
  // Neither done nor cancelled.
  bool isActive();

  // IAcceleratedStage: a download or upload stage hands its transfer to the kernel
  // accelerator, which reports through these and through isRunning, onProgress,
  // complete and onError above. Stage thread.
  uint32_t acceleratedStageType() override { return static_cast<uint32_t>(config_.type); }
  uint8_t acceleratedTransferFlags() override { return config_.transferFlags; }
  void addUnreportedBytes(uint64_t bytes) override {
    unreportedBytes_ += bytes;
    addSentBytes(bytes);
  }
  // The device calls of the suite's accelerator; empty when there is none.
  std::shared_ptr<IAcceleratorDevice> getAcceleratorDevice() {
    return suite_ ? suite_->getAcceleratorDevice() : nullptr;
  }

  // The server's version from its last greeting.
  uint32_t getServerMajor() const { return serverMajor_; }
  uint32_t getServerMinor() const { return serverMinor_; }
  uint32_t getServerPatch() const { return serverPatch_; }
  const std::string& getServerBuild() const { return serverBuild_; }

  std::shared_ptr<ISocket> getSocket() const;
  const std::shared_ptr<CommandEncryptor>& getEncryptor() const { return encryptor_; }
  // Where an upload adds up every byte it put on the wire as soon as it is
  // written: counted or not (the warm-up, the first hand-over, which only
  // starts the calculator's clock), handed to the calculator or not yet. What
  // the server counts can be held against it. Before run; may stay empty.
  void setSentBytes(std::shared_ptr<std::atomic<uint64_t>> tally) { sentBytes_ = std::move(tally); }
  // Where a download or upload connection enrols the gauge of what its kernel
  // carried that it has not counted yet. Before run; may stay empty.
  void setDeliveryGauges(const std::shared_ptr<DeliveryGauges>& gauges) {
    if (gauges) gauges->enrol(gauge_);
  }

 protected:
  bool isDone() const { return done_.load(std::memory_order_acquire); }
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  std::shared_ptr<Suite> source() const;
  std::string decode(const uint8_t* bytes, size_t length);
  // A reply line decoded, without the white space that ends it (a line feed,
  // a carriage return before it): that is no part of the line's last value.
  std::string decodeReplyLine(const uint8_t* bytes, size_t length);

  void addSentBytes(uint64_t bytes) {
    if (sentBytes_) sentBytes_->fetch_add(bytes, std::memory_order_relaxed);
    // Only the stage thread adds, so a plain store suffices; readers pair it
    // with the socket's send queue (delivery()).
    written_.store(written_.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
  }
  // Every byte this connection's upload wrote so far (addSentBytes). Any thread.
  uint64_t writtenBytes() const { return written_.load(std::memory_order_acquire); }

  // Written by the stage thread only.
  uint64_t unreportedBytes_ = 0;
  int64_t lastReportTime_ = 0;
  int64_t lastProgressTime_ = 0;
  const int64_t progressInterval_;
  const std::shared_ptr<EngineStats::ConnectionStats> connectionStats_;
  const std::shared_ptr<ConnectionResolver> connectionResolver_;
  const std::shared_ptr<CommandEncryptor> encryptor_;
  const std::shared_ptr<SuiteClock> clock_;  // may be empty
  const int64_t startTime_;
  const int64_t startWallTime_;
  std::shared_ptr<std::atomic<uint64_t>> sentBytes_;  // set before run
  // A download's or an upload's; empty for other stages. Started by the stage
  // thread once the connection is greeted.
  std::shared_ptr<DeliveryGauge> gauge_;
  std::atomic<uint64_t> written_{0};  // written by the stage thread only

  // Reads one reply line (up to '\n', at most `capacity` bytes) into `buffer`,
  // so that a line split over several segments is taken whole. Returns the last
  // read's result, with the bytes of the whole line when any arrived.
  IoResult readReplyLine(ISocket& socket, uint8_t* buffer, size_t capacity);

 private:
  // Steps 6 to 8 of the greeting: the version words of a decoded reply.
  bool parseGreeting(const std::string& decoded);
  // The protocol error of an unusable greeting reply.
  Error greetingError(const uint8_t* raw, size_t length, const std::string& decoded) const;

  std::atomic<bool> done_{false};
  std::atomic<bool> cancelled_{false};
  uint32_t serverMajor_ = 0;             // stage thread
  uint32_t serverMinor_ = 0;             // stage thread
  uint32_t serverPatch_ = 0;             // stage thread
  std::string serverBuild_ = "unknown";  // stage thread
  // Read and swapped only with std::atomic_load / std::atomic_store: teardown
  // closes it from another thread while the stage thread holds its own copy.
  std::shared_ptr<ISocket> socket_;
  const std::weak_ptr<IProgressListener> progressListener_;
  const bool hasOwnListener_;
};

}  // namespace Quarn
