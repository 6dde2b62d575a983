/*
 * Passes selection events on to the outputter and drops them when there is none, except that
 * finding no server ends the process either way. The completion event carries no result, so the
 * best server is read back from the engine context.
 */
#include "cli/run/ServerSelectionListener.h"

#include "cli/report/IEventListener.h"
#include "engine/suite/EngineContext.h"
#include "platform/Process.h"

namespace Quarn::Tachymark {

ServerSelectionListener::ServerSelectionListener(std::shared_ptr<IEventListener> outputter)
    : outputter_(std::move(outputter)) {}

void ServerSelectionListener::onHostCompleted(const Config::Server& server, int64_t latencyMicros) {
  if (outputter_) outputter_->onServerLatency(server, latencyMicros);
}

void ServerSelectionListener::onHostFailed(const Config::Server& server, const Error& error) {
  if (outputter_) outputter_->onServerFailed(server, error);
}

void ServerSelectionListener::onSelectionStarted(uint32_t candidateCount) {
  if (outputter_) outputter_->onServerSelectionStarted(candidateCount);
}

void ServerSelectionListener::onSelectionCompleted(EngineContext* context) {
  if (!outputter_ || !context) return;
  const ServerSelectionResult& result = context->getServerSelectionResult();
  // A completed selection holds at least one server; without one there is nothing to show.
  if (result.servers.empty()) return;
  // The details hold milliseconds and the outputter takes microseconds: 12.5 becomes 12500, and a
  // remaining fraction is cut off. Without details the latency is shown as 0.
  const double latencyMs = result.pingDetails.empty() ? 0.0 : result.pingDetails.front().latency;
  outputter_->onServerSelectionCompleted(result.servers.front(),
                                         static_cast<int64_t>(latencyMs * 1000.0));
}

void ServerSelectionListener::onNoServers() {
  fatalError("NoServers", "Failed to find a working test server.", "Server Selection");
}

}  // namespace Quarn::Tachymark
