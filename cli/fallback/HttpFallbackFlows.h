// The plain-HTTP fallback test as the runner calls it: the latency flow, then the
// download and upload flow, against the selected server when its record carries
// a URL. Neither returns a failure: each completes and fills the test result, or
// ends the process itself.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>

#include "cli/config/AppConfiguration.h"
#include "cli/fallback/LegacyHttpTest.h"
#include "cli/report/TestResult.h"
#include "engine/suite/EngineContext.h"
#include "platform/http/Request.h"

namespace Quarn::Tachymark {

// Where a fallback stage's final reading goes besides the result (the outputter).
using LegacyStageListener = std::function<void(const Reading& reading)>;

// Measures the latency of the selected server's "latency.txt" on the calling
// thread, prints "latency: <ms>" to `lines` (none when empty) and records the
// stage's reading in the result as a line-protocol run would, then hands it to
// `onStage`. Returns 0. Ends the process with status 2 when the host does not
// resolve or a request fails. The application configuration is not used.
int CreateHTTPLatencyTestFlow(EngineContext& context, AppConfiguration& appConfig,
                              std::shared_ptr<Http::IFactory> factory, Result::TestResult& result,
                              std::ostream* lines, const LegacyStageListener& onStage = nullptr);

// Runs the download and upload phases on engine.threadCount worker threads,
// printing "download: <kbps>" and "upload: <kbps>" to `lines` (none when empty)
// in the order they ran, and records each phase's reading (bytes, time and
// their quotient) in the result's download and client upload records, then
// hands it to `onStage`. Needs legacySampleTable (allocated by main; allocated
// here when it is not). Returns 0. Ends the process with status 2
// (unresolvable host, allocation, semaphore, thread, raw connection or HTTP
// failures, a download in which no thread received body bytes) or 3 (failed
// wait for the workers).
int CreateHTTPThreadsFlow(EngineContext& context, AppConfiguration& appConfig,
                          std::shared_ptr<Http::IFactory> factory, Result::TestResult& result,
                          std::ostream* lines, const LegacyStageListener& onStage = nullptr);

// The record both flows test: the first server of the selection result, else
// the first configured server.
Config::Server legacySelectedServer(const EngineContext& context);

// The platform collaborators of the flows: the context's thread factory, suite
// clock and socket factory (which also opens the raw download connections), the
// process-wide sample table and `lines` for the result lines.
LegacyCollaborators legacyCollaborators(const EngineContext& context,
                                        std::shared_ptr<Http::IFactory> factory,
                                        std::ostream* lines);

// Records each phase's reading in the result, hands it to `onStage` and returns
// the figure its line shows. `clock` dates the phase, which ended at the call.
// The fallback test measures the upload at the client only, so the client's
// record becomes the primary one.
LegacySpeedSink legacyResultSink(Result::TestResult& result, std::shared_ptr<SuiteClock> clock,
                                 LegacyStageListener onStage = nullptr);

}  // namespace Quarn::Tachymark
