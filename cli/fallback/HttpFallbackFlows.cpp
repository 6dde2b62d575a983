/*
 * Runs the fallback test's two flows and turns their figures into readings. Both gather the
 * context's collaborators, build a LegacyHttpTest from them and run it against one chosen server.
 * The latency flow builds its single reading from the returned average, while the threads flow
 * passes in a sink that is called after each phase. Either way a reading is recorded in the result
 * before the listener sees it.
 */
#include "cli/fallback/HttpFallbackFlows.h"

#include "platform/Process.h"

namespace Quarn::Tachymark {

Config::Server legacySelectedServer(const EngineContext& context) {
  const ServerSelectionResult& selection = context.getServerSelectionResult();
  if (!selection.servers.empty()) return selection.servers.front();
  if (!context.getServers().empty()) return context.getServers().front();
  // With both lists empty the caller gets a default-constructed record, not an error, and the
  // flows go on with whatever URL it holds.
  return Config::Server();
}

LegacyCollaborators legacyCollaborators(const EngineContext& context,
                                        std::shared_ptr<Http::IFactory> factory,
                                        std::ostream* lines) {
  LegacyCollaborators collaborators;
  collaborators.threads = context.getThreadFactory();
  collaborators.clock = context.getSuiteClock();
  collaborators.socketFactory = context.getSocketFactory();
  collaborators.requests = std::move(factory);
  collaborators.samples = legacySampleTable;
  collaborators.out = lines;
  return collaborators;
}

LegacySpeedSink legacyResultSink(Result::TestResult& result, std::shared_ptr<SuiteClock> clock,
                                 LegacyStageListener onStage) {
  // The lambda holds `result` by reference, so the result must outlive the sink; the clock and the
  // listener are held by value.
  return [&result, clock, onStage](LegacyPhase phase, const LegacyPhaseTotals& totals) {
    Reading reading;
    reading.stageType = phase == LegacyPhase::kDownload ? StageType::Download : StageType::Upload;
    reading.measureMethod = Config::kMeasureMethodClient;
    reading.progress = 1.0;
    reading.bytes = totals.bytes;
    // Milliseconds become microseconds: a phase of 10000 ms is stored as 10000000.
    reading.elapsed = static_cast<int64_t>(totals.elapsedMs * 1000);
    reading.bandwidth = static_cast<int64_t>(totals.bytesPerSecond());
    reading.averageBandwidth = reading.bandwidth;
    const uint64_t endWall = clock ? clock->getClockPair().second : 0;
    const uint64_t elapsed = static_cast<uint64_t>(reading.elapsed);
    // The start is counted back from the end. The comparison keeps the unsigned subtraction from
    // wrapping: an end of 50 with 80 elapsed gives 0, as does a null clock.
    reading.startWallTime = endWall > elapsed ? endWall - elapsed : 0;
    Result::recordStageResult(result, reading);
    if (onStage) onStage(reading);
    return Result::toKbps(reading.bandwidth);
  };
}

int CreateHTTPLatencyTestFlow(EngineContext& context, AppConfiguration&,
                              std::shared_ptr<Http::IFactory> factory, Result::TestResult& result,
                              std::ostream* lines, const LegacyStageListener& onStage) {
  const LegacyCollaborators collaborators = legacyCollaborators(context, std::move(factory), lines);
  const auto start = collaborators.clock->getClockPair();
  LegacyHttpTest test(collaborators);
  const uint32_t latencyMs =
      test.runLatencyFlow(legacySelectedServer(context), context.getSuite().getEngine());
  // Spans the whole flow, name resolution included, so it is not the sum of the request times.
  const int64_t elapsed = static_cast<int64_t>(collaborators.clock->now() - start.first);
  const int64_t latency = static_cast<int64_t>(latencyMs) * 1000;
  const Reading reading(latency, latency, start.first, start.second, elapsed, 0, 1, Error(), 1.0);
  Result::recordStageResult(result, reading);
  if (onStage) onStage(reading);
  return 0;
}

int CreateHTTPThreadsFlow(EngineContext& context, AppConfiguration&,
                          std::shared_ptr<Http::IFactory> factory, Result::TestResult& result,
                          std::ostream* lines, const LegacyStageListener& onStage) {
  // main allocates the table before the run; a caller that did not gets one here.
  if (!allocateLegacySampleTable()) exitProcess(kExitFatal);
  // Must follow the allocation above, because the collaborators copy the table's pointer as it
  // stands now.
  const LegacyCollaborators collaborators = legacyCollaborators(context, std::move(factory), lines);
  LegacyHttpTest test(collaborators);
  test.runThreadsFlow(legacySelectedServer(context), context.getSuite().getEngine(),
                      legacyResultSink(result, collaborators.clock, onStage));
  return 0;
}

}  // namespace Quarn::Tachymark
