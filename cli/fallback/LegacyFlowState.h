// What the fallback test's flows share with the units of work they run: the
// per-thread context and the state of one flow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cli/fallback/LegacySamples.h"
#include "cli/fallback/LegacySocket.h"
#include "engine/measure/SuiteClock.h"
#include "platform/Connection.h"
#include "platform/NameResolver.h"
#include "platform/Socket.h"
#include "platform/Threading.h"

namespace Quarn::Http {
class LegacyTestStage;
}

namespace Quarn::Tachymark {

struct LegacyFlowState;

// The download file every raw download request asks for.
constexpr const char* kLegacyDownloadFile = "random4000x4000.jpg";

// One worker's inputs and counters. Prepared by the flow before the worker starts;
// during a phase only the worker writes it, and the sampler reads bytes and
// elapsedMs under the flow lock.
struct LegacyThreadContext {
  uint32_t needsConnect = 0;  // non-zero: open the raw connection before the work
  uint32_t threadIndex = 0;
  std::shared_ptr<IConnection> connection;  // the raw connection; empty when none is open
  uint64_t downloadBandwidth = 0;           // bytes per second, for the download's last log line
  uint64_t uploadBandwidth = 0;             // bytes per second, for the upload's last log line
  uint64_t bytes = 0;                       // guarded by flow->lock
  uint64_t elapsedMs = 0;        // guarded by flow->lock; the latency work's sum of request times
  uint64_t durationSeconds = 0;  // engine.testDurationSeconds
  int64_t pingCount = 0;         // engine.pingCount
  std::string downloadFile;
  std::string baseUrl;                           // the server URL without its file name
  std::string serverUrl;                         // the server record's URL
  uint16_t port = 0;                             // of the raw connection
  Http::LegacyTestStage* stage = nullptr;        // the work this thread runs
  std::shared_ptr<ResolvedAddresses> addresses;  // the server host's
  uint32_t latencyResultMs = 0;                  // the latency work's average, for the latency flow
  // Why the download work ended before its duration ("Error reading HTTP
  // response"); empty when it did not. Read by the flow once the worker is joined.
  std::string downloadFailure;
  LegacyFlowState* flow = nullptr;
};

// The state of one flow. The collaborators are set before any worker starts and
// not changed while workers run.
struct LegacyFlowState {
  std::shared_ptr<IThreadFactory> threads;  // workers, the sampler, the works' handlers
  std::shared_ptr<SuiteClock> clock;        // the works' elapsed times, the sampler's pause
  std::shared_ptr<ISocketFactory> sockets;  // the raw download connections

  std::unique_ptr<LegacyThreadContext> contexts[kLegacyMaxThreads];
  // Guards the contexts' bytes and elapsedMs, the sample table while the sampler
  // runs, and samplingActive.
  std::shared_ptr<ILock> lock;
  std::shared_ptr<IThread> workers[kLegacyMaxThreads];
  uint64_t threadCount = 0;  // at most kLegacyMaxThreads
  LegacySampleTable* samples = nullptr;
  bool samplingActive = false;  // guarded by lock
  // Posted once by each worker when its work has ended.
  std::shared_ptr<ISemaphore> threadsDone;
};

// Opens the context's raw connection (context.addresses, context.port) and keeps
// it in context.connection. A connection that cannot be opened ends the process
// through fatalError in the context "Connection" (status 2).
void connectLegacyThread(LegacyThreadContext& context);

}  // namespace Quarn::Tachymark
