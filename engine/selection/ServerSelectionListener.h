// What server selection reports about the candidates it measures.
#pragma once

#include <cstdint>

#include "engine/config/Server.h"
#include "platform/Error.h"

namespace Quarn {

class EngineContext;
class ServerSelectionResult;

// Every operation runs on the thread that runs server selection (the runner's main
// thread) and has an empty default.
class IServerSelectionListener {
 public:
  // A candidate's latency test is about to start.
  virtual void onHostStarted(const Config::Server& server) { (void)server; }
  // A candidate was measured; `latencyMicros` is its latency before any sponsor adjustment.
  virtual void onHostCompleted(const Config::Server& server, int64_t latencyMicros) {
    (void)server;
    (void)latencyMicros;
  }
  virtual void onHostFailed(const Config::Server& server, const Error& error) {
    (void)server;
    (void)error;
  }
  // Never called; keeps its place in the interface.
  virtual void reservedSlot3() {}
  virtual void onSelectionStarted(uint32_t candidateCount) { (void)candidateCount; }
  // The sorted result is stored in the engine context.
  virtual void onSelectionCompleted(EngineContext* context) { (void)context; }
  virtual void onNoServers() {}
  // No candidate succeeded. The default reports it as onNoServers.
  virtual void onSelectionFailed(const ServerSelectionResult& result) {
    (void)result;
    onNoServers();
  }
  virtual ~IServerSelectionListener() = default;
};

}  // namespace Quarn
