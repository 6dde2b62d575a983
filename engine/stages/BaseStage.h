// The base of everything the threaded stage runner starts on a thread: the stage
// objects of every connection and the runner itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/config/Stage.h"
#include "engine/measure/ProgressListener.h"
#include "engine/measure/ThroughputCalculator.h"
#include "engine/stages/StageHost.h"
#include "platform/Threading.h"

namespace Quarn {

// What the writes of one connection have come to so far.
struct Delivery {
  uint64_t acknowledged = 0;    // written and acknowledged by the peer
  uint64_t unacknowledged = 0;  // written and still in the send queue
  // Of those, the ones sent (on their way, or waiting for the acknowledgement):
  // all of them where the socket cannot tell.
  uint64_t inFlight = 0;
  // The receive window the peer advertised last; -1 where the socket cannot tell.
  int64_t peerWindow = -1;
};

class BaseStage : public Runnable {
 public:
  BaseStage(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
            std::shared_ptr<ThroughputCalculator> calculator);
  ~BaseStage() override = default;

  // Runnable::run is the stage's body, on a thread of its own.

  // Closes the stage's connections; after it the stage reports nothing more.
  // Called by the runner from another thread than the stage's.
  virtual void teardown() = 0;
  // Asks the stage to leave its loops at their next check. Any thread.
  virtual void cancel() = 0;
  // Where the stage reports: here the suite's listener (may be empty).
  virtual std::shared_ptr<IProgressListener> getProgressListener();
  // For a connection that writes (an upload): its writes so far as its peer
  // has acknowledged them. None when the stage cannot tell (it writes nothing,
  // has no open socket, or its socket cannot say). Any thread.
  virtual std::optional<Delivery> delivery() { return std::nullopt; }

 protected:
  const std::shared_ptr<ThroughputCalculator> calculator_;
  const std::shared_ptr<IStageHost> suite_;
  const Config::Stage config_;
};

}  // namespace Quarn
