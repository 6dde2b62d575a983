// A stage's progress and speed estimator: its connections report bytes, the
// monitor polls readings and completion, packet-loss receivers merge counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/config/Stage.h"
#include "engine/measure/Reading.h"
#include "engine/measure/StableStop.h"
#include "engine/measure/SuiteClock.h"
#include "platform/Threading.h"

namespace Quarn {

// The suite clock went backwards between two updates of one calculator.
struct InvalidTimestampNotice {
  uint64_t previousTime = 0;  // µs on the suite clock
  uint64_t newTime = 0;       // µs on the suite clock
  uint32_t clockMode = 0;     // SuiteClock mode
  std::string clockText;      // the suite clock's clock text in monotonic mode, else empty
};

// What one addBytes call did.
struct ThroughputUpdate {
  bool counted = false;                            // false for the call that only started the clock
  std::shared_ptr<InvalidTimestampNotice> notice;  // at most one per calculator
  Reading reading;
};

class ThroughputCalculator {
 public:
  // `maxBytesPerConnection` 0 means no byte limit. `measureMethod` 1 is the
  // client's count; a server's count beside an upload uses stage type metadata and 0.
  ThroughputCalculator(const std::shared_ptr<IThreadFactory>& threads,
                       std::shared_ptr<SuiteClock> suiteClock,
                       std::shared_ptr<StableStop> stableStop, uint64_t maxBytesPerConnection,
                       uint64_t testDurationSeconds, uint64_t minTestDurationSeconds,
                       uint8_t connectionCount, StageType stageType, uint32_t measureMethod);
  virtual ~ThroughputCalculator() = default;

  // Counts `bytes` received or sent by a connection at the current suite time. The
  // first call only starts the clock: its bytes are not counted. Connection threads.
  virtual ThroughputUpdate addBytes(uint64_t bytes);
  // What a connection hands over: `account` runs under the calculator's lock,
  // before the count and any sample it takes, so that no sample sees the bytes
  // both counted and still uncounted; it returns how many of `bytes` count (the
  // rest were carried before the clock started). Then addBytes with those.
  // Connection threads.
  ThroughputUpdate handOver(uint64_t bytes, const std::function<uint64_t(uint64_t)>& account);
  // Replaces the totals with ones measured elsewhere (the server's upload count):
  // `elapsedMicros` is the time over which `totalBytes` were moved. Both 0 while
  // samples exist restarts the calculator from nothing.
  virtual void setTotals(uint64_t totalBytes, int64_t elapsedMicros);
  // Share of the stage done, 0.0 to 1.0.
  virtual double getProgress();
  virtual Reading getReading();
  // By time or byte limit, by markComplete, or after more reconnects than connections.
  // Lock-free: it reads the state the last change under the lock left. Any thread.
  virtual bool isComplete();
  // One update at the current suite time (the monitor's final poll).
  virtual void finish();
  // Which high estimate the blend uses: the peak window (true) or the trimmed rate.
  virtual void setAuxFlag(bool useWindowEstimate);
  // Aim for about `n` samples per stage; 0 is ignored.
  virtual void setWindowCount(uint8_t n);
  // What the stage's connections carried that they have not counted yet; each
  // sample adds it to the bytes counted, so that the samples follow what the
  // path carried rather than the bursts in which the counts come.
  // `clockStarted` runs when the first count starts the clock, so that what
  // they carried before it is left out. Both are called under the calculator's
  // lock, so they must take no lock that is held while calling the calculator.
  // Before the first count.
  void setUncountedSource(std::function<uint64_t()> source,
                          std::function<void()> clockStarted = nullptr);
  // Runs under the calculator's lock at each point of its trace, just after
  // the point is taken (the connections note their own counts then). Before
  // the first count.
  void setTraceListener(std::function<void()> listener);
  // The transfer's counts (with what the connections' kernels carried beyond
  // them) about every tenth of a second of the stage, or every 200th of its
  // duration when that is longer: what its final speed is judged from.
  std::vector<ThroughputSample> getTrace();
  // The samples, whether or not the reading is final yet.
  std::deque<ThroughputSample> getSamples();
  // connectionCount × maxBytesPerConnection; 0 means no byte limit.
  virtual uint64_t getByteLimit();
  virtual uint64_t getTestDurationMicros();
  // Merges packet-loss counters; -1 is "no new value". Receiver and stage threads.
  virtual void updatePacketCounts(int32_t sent, int32_t received, int32_t duplicated,
                                  int32_t maxId);
  virtual void setConnectionCount(uint8_t count);

  // Recomputes the reading at suite time `now` (0 or less: the current time). With
  // `packetsOnly` only the progress moves: elapsed time, bytes and the estimates stay.
  // Returns the clock-regression notice, at most once per calculator. Monitor thread.
  std::shared_ptr<InvalidTimestampNotice> update(int64_t now, bool packetsOnly);

  // Suite-clock µs of the first count; 0 before it. The monitor copies it between calculators.
  int64_t getStartTime();
  void setStartTime(int64_t micros);
  bool hasStarted();
  void incrementReconnectCount();
  uint16_t getReconnectCount();
  bool hasTooManyReconnects();
  // The stable-stop rule ended the stage.
  void markComplete();

 private:
  std::shared_ptr<InvalidTimestampNotice> updateLocked(int64_t now, bool packetsOnly);
  std::shared_ptr<InvalidTimestampNotice> checkTimestamp(int64_t now);
  double progressFraction(uint64_t bytes, int64_t micros);
  int64_t computeBandwidth(int64_t now);
  void takeSample(int64_t now, uint64_t uncounted);
  void tracePoint(int64_t now, uint64_t uncounted);
  int64_t blendedRate();
  int64_t trimmedRate() const;
  int64_t peakWindowRate();
  void applyPacketCounts();
  // Publishes isComplete's answer; called under the lock after each change of its inputs.
  void refreshCompletion();
  int64_t nowMicros() const;

  std::shared_ptr<ILock> lock_;
  const std::shared_ptr<SuiteClock> suiteClock_;
  const std::shared_ptr<StableStop> stableStop_;  // guarded by lock_
  std::deque<ThroughputSample> samples_;          // guarded by lock_
  std::function<uint64_t()> uncounted_;           // set before the first count
  std::function<void()> clockStarted_;            // set before the first count
  std::function<void()> traced_;                  // set before the first count
  std::vector<ThroughputSample> trace_;           // guarded by lock_
  const uint64_t maxBytesPerConnection_;
  const uint64_t testDurationMicros_;
  const uint64_t minTestDurationMicros_;
  const int64_t traceSpacing_;        // µs between trace points
  int64_t elapsed_ = 0;               // guarded by lock_; µs since elapsedOrigin_
  int64_t startTime_ = 0;             // guarded by lock_; suite µs, 0 = not started
  int64_t elapsedOrigin_ = 0;         // guarded by lock_
  int64_t lastTime_ = 0;              // guarded by lock_
  uint64_t totalBytes_ = 0;           // guarded by lock_
  uint8_t connectionCount_;           // guarded by lock_
  Reading reading_;                   // guarded by lock_
  int64_t trimmedBandwidth_ = 0;      // guarded by lock_
  int64_t windowBandwidth_ = 0;       // guarded by lock_
  bool useWindowEstimate_ = false;    // guarded by lock_
  double windowStep_ = 0.05;          // guarded by lock_
  double windowThreshold_ = 0.04;     // guarded by lock_
  bool timestampNoticeSent_ = false;  // guarded by lock_
  uint16_t reconnectCount_ = 0;       // guarded by lock_
  bool completed_ = false;            // guarded by lock_
  // isComplete's answer, written under lock_ whenever its inputs change.
  std::atomic<bool> complete_{false};
  // The counters as reported, before duplicates are taken off the received count;
  // the reading shows the net values. Guarded by lock_.
  int32_t rawReceived_ = -1;
  int32_t rawDuplicated_ = -1;
};

}  // namespace Quarn
