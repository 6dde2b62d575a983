// A connection that plays a script of what the peer sends: pieces of data, each
// arriving a given time after the receive that waits for it (on a fake clock),
// receive failures, and the peer's close once the script is used up. It records
// what was sent, the wait each receive was allowed and the close. A receive that
// would have to wait past what it was allowed moves the clock on by that much
// and fails as a time-out, as a real one does.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Connection.h"
#include "support/platform/FakeClock.h"

namespace Quarn::Testing {

class ScriptedConnection : public IConnection {
 public:
  struct Step {
    std::string data;          // each receive takes at most its length of what is left
    uint64_t delayMicros = 0;  // waited before the data arrives (or the error comes)
    int error = 0;             // non-zero: the receive fails with this errno instead
  };

  // `clock` (may be empty) moves on by every wait the script spends. Receives
  // never wait longer than `receiveTimeoutMillis`.
  explicit ScriptedConnection(std::vector<Step> steps = {},
                              std::shared_ptr<FakeClock> clock = nullptr,
                              uint32_t receiveTimeoutMillis = 10000);

  // Steps for pieces that arrive at once.
  static std::vector<Step> pieces(const std::vector<std::string>& data);
  // One step per byte of `text`, each arriving `microsPerByte` after the last.
  static std::vector<Step> trickle(const std::string& text, uint64_t microsPerByte);

  void append(const std::vector<Step>& steps);
  // Called at the start of every receive with its length (e.g. to move the clock on).
  void onReceive(std::function<void(size_t length)> hook);

  std::string sent();
  bool closed();
  // The wait each receive was allowed, in milliseconds, in call order.
  std::vector<uint64_t> waits();
  size_t unusedSteps();

  // IConnection
  IoResult send(const void* data, size_t length) override;
  IoResult receive(void* buffer, size_t length, uint64_t waitMillis) override;
  void close() override;

 private:
  std::mutex mutex_;
  std::deque<Step> steps_;            // guarded by mutex_
  std::shared_ptr<FakeClock> clock_;  // guarded by mutex_
  const uint32_t receiveTimeoutMillis_;
  std::function<void(size_t)> receiveHook_;  // guarded by mutex_
  std::string sent_;                         // guarded by mutex_
  std::vector<uint64_t> waits_;              // guarded by mutex_
  bool closed_ = false;                      // guarded by mutex_
};

}  // namespace Quarn::Testing
