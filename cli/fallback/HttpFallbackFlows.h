// The plain-HTTP fallback test as the runner calls it: the latency flow, then the
// download and upload flow, against the selected server when its record carries
// a URL. Neither returns a failure: each completes and fills the test result, or
// ends the process itself.
#pragma once

#include <memory>

#include "cli/AppConfiguration.h"
#include "cli/fallback/LegacyHttpTest.h"
#include "cli/result/TestResult.h"
#include "engine/config/EngineContext.h"
#include "platform/http/Request.h"

namespace Quarn::Tachymark {

// Measures the latency of the selected server's "latency.txt" on the calling
// thread, prints "latency: <ms>" and stores it in the result's latency record.
// Returns 0. Ends the process with status 2 when the host does not resolve or a
// request fails. The application configuration is not used.
int CreateHTTPLatencyTestFlow(EngineContext& context, AppConfiguration& appConfig,
                              std::shared_ptr<Http::IFactory> factory, Result::TestResult& result);

// Runs the download and upload phases on engine.threadCount worker threads,
// printing "download: <kbps>" and "upload: <kbps>" in the order they ran, and
// stores the speeds in the result's download and client upload records. Needs
// legacySampleTable (allocated by main; allocated here when it is not). Returns 0.
// Ends the process with status 2 (unresolvable host, allocation, semaphore,
// thread, raw connection or HTTP failures) or 3 (failed wait for the workers).
int CreateHTTPThreadsFlow(EngineContext& context, AppConfiguration& appConfig,
                          std::shared_ptr<Http::IFactory> factory, Result::TestResult& result);

// The record both flows test: the first server of the selection result, else
// the first configured server.
Config::Server legacySelectedServer(const EngineContext& context);

// The platform collaborators of the flows: the context's thread factory, suite
// clock and socket factory (POSIX ones where the context has none), raw POSIX
// sockets, the process-wide sample table and standard output.
LegacyCollaborators legacyCollaborators(const EngineContext& context,
                                        std::shared_ptr<Http::IFactory> factory);

// Stores each phase's speed in the result and returns the figure its line shows.
// The fallback test measures the upload at the client only, so the client's record
// becomes the primary one.
LegacySpeedSink legacyResultSink(Result::TestResult& result);

}  // namespace Quarn::Tachymark
