#include "cli/fallback/HttpFallbackFlows.h"

#include <iostream>

#include "platform/Process.h"
#include "platform/posix/SocketFactory.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"

namespace Quarn::Tachymark {

Config::Server legacySelectedServer(const EngineContext& context) {
  const ServerSelectionResult& selection = context.getServerSelectionResult();
  if (!selection.servers.empty()) return selection.servers.front();
  if (!context.getServers().empty()) return context.getServers().front();
  return Config::Server();
}

LegacyCollaborators legacyCollaborators(const EngineContext& context,
                                        std::shared_ptr<Http::IFactory> factory) {
  LegacyCollaborators collaborators;
  collaborators.threads = context.getThreadFactory();
  if (!collaborators.threads) collaborators.threads = std::make_shared<Posix::ThreadFactory>();
  collaborators.clock = context.getSuiteClock();
  if (!collaborators.clock) {
    collaborators.clock = std::make_shared<SuiteClock>(SuiteClock::kMonotonic,
                                                       std::make_shared<Posix::SystemClock>());
  }
  collaborators.socketFactory = context.getSocketFactory();
  if (!collaborators.socketFactory) collaborators.socketFactory = std::make_shared<SocketFactory>();
  collaborators.sockets = std::make_shared<LegacySocketApi>();
  collaborators.requests = std::move(factory);
  collaborators.samples = legacySampleTable;
  collaborators.out = &std::cout;
  collaborators.sleepMicros = &Posix::sleepMicros;
  return collaborators;
}

LegacySpeedSink legacyResultSink(Result::TestResult& result) {
  return [&result](LegacyPhase phase, uint64_t bytesPerSecond) {
    if (phase == LegacyPhase::kDownload) {
      result.download.speed = static_cast<int64_t>(bytesPerSecond);
      return result.downloadKbps();
    }
    result.uploadClient.speed = static_cast<int64_t>(bytesPerSecond);
    result.uploadMeasureMethod = 1;
    return result.uploadKbps();
  };
}

int CreateHTTPLatencyTestFlow(EngineContext& context, AppConfiguration&,
                              std::shared_ptr<Http::IFactory> factory, Result::TestResult& result) {
  LegacyHttpTest test(legacyCollaborators(context, std::move(factory)));
  const uint32_t latencyMs =
      test.runLatencyFlow(legacySelectedServer(context), context.getSuite().getEngine());
  result.latency.latencyMs = latencyMs;
  return 0;
}

int CreateHTTPThreadsFlow(EngineContext& context, AppConfiguration&,
                          std::shared_ptr<Http::IFactory> factory, Result::TestResult& result) {
  // main allocates the table before the run; a caller that did not gets one here.
  if (!allocateLegacySampleTable()) exitProcess(2);
  LegacyHttpTest test(legacyCollaborators(context, std::move(factory)));
  test.runThreadsFlow(legacySelectedServer(context), context.getSuite().getEngine(),
                      legacyResultSink(result));
  return 0;
}

}  // namespace Quarn::Tachymark
