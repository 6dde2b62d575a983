// The plain-HTTP fallback test's engine: the latency flow on the calling thread,
// then the download and upload phases on worker threads with a sampler that
// records the workers' counters.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>

#include "cli/fallback/LegacyFlowState.h"
#include "cli/fallback/LegacyTestStage.h"
#include "engine/config/Engine.h"
#include "engine/config/Server.h"
#include "platform/Socket.h"
#include "platform/http/Request.h"

namespace Quarn::Tachymark {

// The works the flows run; tests replace them.
struct LegacyWorks {
  Http::LegacyHttpTestStage::Work latency = legacyLatencyWork;
  Http::LegacyHttpTestStage::Work download = legacyDownloadWork;
  Http::LegacyHttpTestStage::Work upload = legacyUploadWork;
};

struct LegacyCollaborators {
  std::shared_ptr<IThreadFactory> threads;        // workers, sampler, locks, semaphores
  std::shared_ptr<SuiteClock> clock;              // the works' elapsed times, the sampler's pause
  std::shared_ptr<ISocketFactory> socketFactory;  // resolves the host, opens the raw connections
  std::shared_ptr<Http::IFactory> requests;       // latency and upload requests
  LegacySampleTable* samples = nullptr;           // the sampler's table
  // The result lines ("latency: 3"), written under the output lock; none when empty.
  std::ostream* out = nullptr;
  // The raw download connections go to this port whatever port the URL names.
  uint16_t downloadPort = 80;
};

enum class LegacyPhase { kDownload, kUpload };

// Stores a phase's totals and returns the kilobits per second that the phase's
// result line shows.
using LegacySpeedSink = std::function<int64_t(LegacyPhase, const LegacyPhaseTotals&)>;

class LegacyHttpTest {
 public:
  explicit LegacyHttpTest(LegacyCollaborators collaborators, LegacyWorks works = LegacyWorks());

  // Resolves the server's URL host and runs the latency work on the calling
  // thread; prints "latency: <ms>" and returns the average in ms. An unresolvable
  // host ends the process (status 2); so do the work's HTTP failures.
  uint32_t runLatencyFlow(const Config::Server& server, const Config::Engine& engine);

  // Runs the download and upload phases (upload first with engine.isUploadFirst),
  // each on engine.threadCount worker threads (at most kLegacyMaxThreads), and
  // after each phase hands its totals to `sink` and prints "download: <kbps>" or
  // "upload: <kbps>". Blocks the calling thread until both phases are done.
  // Ends the process on an unresolvable host, a failed allocation, semaphore or
  // thread, a download in which no thread received body bytes (status 2,
  // "HTTP_DOWNLOAD_ERROR" in the context "HTTPDownload") and a failed wait for
  // the workers (status 3).
  void runThreadsFlow(const Config::Server& server, const Config::Engine& engine,
                      const LegacySpeedSink& sink);

 private:
  std::shared_ptr<ResolvedAddresses> resolveOrExit(const std::string& host, bool latencyFlow);
  void initialiseFlow(LegacyFlowState& flow);
  // One phase: workers started, sampling on, all workers done, workers joined,
  // sampling off, sampler joined.
  void runPhase(LegacyFlowState& flow);
  // A download in which no thread received body bytes did not happen: it ends the
  // process like the other phases' failures instead of showing 0 as a speed.
  void failUnmeasuredDownload(const LegacyFlowState& flow, const LegacyPhaseTotals& totals);
  void report(LegacyPhase phase, const LegacyPhaseTotals& totals, const LegacySpeedSink& sink);
  void print(const std::string& text);

  const LegacyCollaborators collaborators_;
  const LegacyWorks works_;
};

// The start routine of every worker (argument: its LegacyThreadContext): logs,
// connects when the context asks for it, runs the stage's work, posts threadsDone.
void* legacyThreadMain(void* context);
// The same work on the calling thread, without the log line and the post.
void runLegacyInline(LegacyThreadContext& context);
// The sampler's start routine (argument: the LegacyFlowState): clears the table,
// then samples every 500 ms while sampling is active, and once more after.
void* legacySamplerThread(void* flowState);
// One pass of the sampler: a new sample for each thread whose byte count changed.
void legacySamplePass(LegacyFlowState& flow);
// Waits for the sampler, then logs how many threads completed.
void joinLegacySampler(LegacyFlowState& flow, IThread& sampler);

}  // namespace Quarn::Tachymark
