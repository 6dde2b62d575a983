// Forwards what automatic server selection reports to the run's outputter; a
// selection that finds no working server ends the run.
#pragma once

#include <memory>

#include "engine/selection/ServerSelectionListener.h"

namespace Quarn::Tachymark {

class IEventListener;

// Made for each automatic selection; every operation runs on the main thread.
class ServerSelectionListener : public IServerSelectionListener {
 public:
  // `outputter` may be empty: then nothing is shown.
  explicit ServerSelectionListener(std::shared_ptr<IEventListener> outputter);

  // IServerSelectionListener
  void onHostCompleted(const Config::Server& server, int64_t latencyMicros) override;
  void onHostFailed(const Config::Server& server, const Error& error) override;
  void onSelectionStarted(uint32_t candidateCount) override;
  // The best server with its latency in µs (from the first candidate's details).
  void onSelectionCompleted(EngineContext* context) override;
  // fatalError "NoServers": status 2.
  void onNoServers() override;

 private:
  const std::shared_ptr<IEventListener> outputter_;
};

}  // namespace Quarn::Tachymark
