// Reads the test server's echoes of the packet-loss datagrams ("RECV <id>
// <send time> [<received> <max id> <dupes>]") on the send phase's UDP socket:
// each echo becomes a latency-under-load measurement, and its counters go into
// the transfer stage's packet counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "engine/measure/ProgressListener.h"
#include "engine/measure/ThroughputCalculator.h"
#include "engine/stages/MeasurementHost.h"
#include "engine/stats/LoadedLatency.h"
#include "platform/Socket.h"
#include "platform/Threading.h"

namespace Quarn {

// One parsed echo.
struct UdpEcho {
  int32_t id = 0;        // the datagram's sequence number
  int64_t sendTime = 0;  // suite-clock µs the datagram carried
  int32_t received = 0;  // datagrams the server has counted
  int32_t maxId = 0;     // highest sequence number it has seen
  int32_t dupes = 0;     // duplicates among them
};

// "RECV %d %lld [%d %d %d]": the five numbers, each within its type. False for
// anything else (a missing field, a number out of range, another word).
bool parseUdpEcho(const char* text, UdpEcho& echo);

class UDPLatencyReceiver : public Runnable {
 public:
  static constexpr size_t kBufferSize = 1024;  // one byte kept for the terminator

  // `socket` is the send phase's opened UDP socket; `listener` may be empty.
  UDPLatencyReceiver(const std::shared_ptr<IMeasurementHost>& suite,
                     std::shared_ptr<ISocket> socket,
                     const std::shared_ptr<ThroughputCalculator>& calculator,
                     std::shared_ptr<IProgressListener> listener);
  ~UDPLatencyReceiver() override = default;

  // Runnable: reads echoes until stopped, the socket fails, the calculator
  // completes or disappears, or the suite is gone. Its own thread.
  void run() override;

  // Ends run: marks the receiver stopped and closes the socket, which wakes a
  // blocked read. Any thread.
  void stop();
  bool hasMeasurements();
  std::deque<EngineStats::LoadedLatency::Measurement> getMeasurements();
  // Stopped, or the calculator is gone or complete.
  bool shouldStop();

  // One received datagram of `length` bytes at suite time `now` (µs): a valid
  // echo becomes a measurement and updates the packet counts. Receiver thread.
  void handleDatagram(const char* bytes, size_t length, int64_t now);

 private:
  const std::shared_ptr<ILock> lock_;
  const std::weak_ptr<IMeasurementHost> suite_;
  const std::shared_ptr<ISocket> socket_;
  const std::weak_ptr<ThroughputCalculator> calculator_;
  std::atomic<bool> stopped_{false};
  std::deque<EngineStats::LoadedLatency::Measurement> measurements_;  // guarded by lock_
  const std::pair<int64_t, int64_t> start_;  // suite-clock µs, wall-clock µs
  const std::shared_ptr<IProgressListener> listener_;
};

}  // namespace Quarn
