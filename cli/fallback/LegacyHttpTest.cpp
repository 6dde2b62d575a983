/*
 * Runs the latency work inline on the calling thread, and the download and upload as two phases
 * over one set of worker contexts. In a phase the workers update their byte and time counters
 * under the flow lock, while a sampler thread copies them into the shared sample table. Totals are
 * worked out from that table once the sampler is joined, and must be taken before the next phase,
 * whose sampler clears it. Setup failures end the process instead of returning, so later steps
 * rely on valid objects.
 */
#include "cli/fallback/LegacyHttpTest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

#include "platform/Logger.h"
#include "platform/Process.h"
#include "platform/Url.h"

namespace Quarn::Tachymark {

namespace {

// sleepMicros takes microseconds while the interval is kept in milliseconds, so 500 ms becomes
// 500000.
constexpr uint64_t kSamplerPauseMicros = kLegacySampleIntervalMs * 1000;

// Allocation failures of the flow end the process without a message.
template <typename T>
std::unique_ptr<T> allocateOrExit() {
  std::unique_ptr<T> made(new (std::nothrow) T());
  if (!made) exitProcess(kExitFatal);
  return made;
}

// A thread the flow cannot start would leave it waiting for a completion that
// never comes, or sampling nothing.
std::shared_ptr<IThread> startOrExit(IThreadFactory& threads, ThreadEntry entry, void* argument) {
  std::shared_ptr<IThread> thread = threads.createThread(entry, argument);
  if (!thread || !thread->started()) {
    fatalError("THREAD_ERROR", "Could not start thread", "HTTPTest");
  }
  return thread;
}

void runWork(LegacyThreadContext& context) {
  // Connecting comes first because the download work uses context.connection at once and treats an
  // empty one as a read error.
  if (context.needsConnect != 0) connectLegacyThread(context);
  context.stage->run(context);
}

}  // namespace

void connectLegacyThread(LegacyThreadContext& context) {
  ConnectionAttempt opened =
      connectWithTimeout(*context.flow->sockets, *context.addresses, context.port);
  if (!opened.connection) {
    // The sub-code is read as an errno value, both for the name and for the message text.
    const int error = static_cast<int>(opened.error.subCode());
    fatalError(legacyConnectErrorName(error), std::strerror(error), "Connection");
  }
  context.connection = std::move(opened.connection);
}

void* legacyThreadMain(void* argument) {
  auto& context = *static_cast<LegacyThreadContext*>(argument);
  writeLog(LogInfo, __LINE__, "Started thread %d", static_cast<int>(context.threadIndex));
  runWork(context);
  // Posted only after the work has returned, so the thread's counters are final when the flow's
  // wait for it succeeds.
  context.flow->threadsDone->post();
  return nullptr;
}

// The latency flow creates no threadsDone semaphore, so its work has to run through here and not
// through legacyThreadMain, which posts to it.
void runLegacyInline(LegacyThreadContext& context) { runWork(context); }

void legacySamplePass(LegacyFlowState& flow) {
  for (uint32_t thread = 0; thread < flow.threadCount; ++thread) {
    const LegacyThreadContext* context = flow.contexts[thread].get();
    if (context == nullptr) continue;
    LegacySample taken{};
    {
      // The lock is taken anew for each thread and released before the log call, so logging does
      // not hold up the workers. The log line uses the copy in `taken`, not the guarded counters.
      ScopedLock guard(flow.lock);
      uint32_t& count = flow.samples->counts[thread];
      // A full row drops further samples, which keeps the index below kLegacyMaxSamples.
      if (count >= kLegacyMaxSamples) continue;
      // The first sample is stored even at 0 bytes; later ones only when the count has moved.
      // Passes that see 0, 0, 4096, 4096 and 9000 bytes store 0, 4096 and 9000.
      if (count != 0 && context->bytes == flow.samples->samples[thread][count - 1].bytes) continue;
      taken = LegacySample{context->bytes, context->elapsedMs};
      flow.samples->samples[thread][count] = taken;
      ++count;
    }
    writeLog(LogInfo, __LINE__, "[%d] collected bytes:%ld after:%ld", static_cast<int>(thread),
             static_cast<long>(taken.bytes), static_cast<long>(taken.elapsedMs));
  }
}

void* legacySamplerThread(void* argument) {
  auto& flow = *static_cast<LegacyFlowState*>(argument);
  {
    ScopedLock guard(flow.lock);
    // Removes the previous phase's samples. Workers may already be running, but they write to
    // their contexts and not to the table, so nothing they have counted is lost.
    std::memset(flow.samples, 0, sizeof(LegacySampleTable));
  }
  for (;;) {
    legacySamplePass(flow);
    bool active = false;
    {
      ScopedLock guard(flow.lock);
      active = flow.samplingActive;
    }
    // Sampling is switched off only after every worker has ended, so the pass
    // above has already seen the final counts.
    if (!active) break;
    // Sleeps without the lock. Once sampling is switched off, the sampler may need the rest of
    // this pause and one more pass before it ends, and the join waits for that.
    flow.clock->getSystemClock()->sleepMicros(kSamplerPauseMicros);
  }
  return nullptr;
}

void joinLegacySampler(LegacyFlowState& flow, IThread& sampler) {
  sampler.join();
  writeLog(LogInfo, __LINE__, "%d threads completed successfully",
           static_cast<int>(flow.threadCount));
}

LegacyHttpTest::LegacyHttpTest(LegacyCollaborators collaborators, LegacyWorks works)
    : collaborators_(std::move(collaborators)), works_(std::move(works)) {}

std::shared_ptr<ResolvedAddresses> LegacyHttpTest::resolveOrExit(const std::string& host,
                                                                 bool latencyFlow) {
  std::shared_ptr<INameResolver> resolver = collaborators_.socketFactory->createNameResolver();
  std::shared_ptr<ResolvedAddresses> addresses = resolver ? resolver->resolve(host) : nullptr;
  // A missing resolver, a failed lookup and a result without a current address are treated alike;
  // `latencyFlow` only selects the log text.
  if (!addresses || addresses->current() == nullptr) {
    if (latencyFlow) {
      writeLog(LogError, __LINE__, "HTTP Latency resolve fail: %s", host.c_str());
    } else {
      writeLog(LogError, __LINE__, "DNS resolve fail: %s", host.c_str());
    }
    exitProcess(kExitFatal);
  }
  return addresses;
}

void LegacyHttpTest::initialiseFlow(LegacyFlowState& flow) {
  flow.threads = collaborators_.threads;
  flow.clock = collaborators_.clock;
  flow.sockets = collaborators_.socketFactory;
  // May be null here: the latency flow does not sample, and runThreadsFlow makes its own check.
  flow.samples = collaborators_.samples;
  flow.lock = flow.threads->createLock();
  if (!flow.lock) exitProcess(kExitFatal);
}

void LegacyHttpTest::print(const std::string& text) {
  if (collaborators_.out == nullptr) return;
  std::ostream& out = *collaborators_.out;
  const std::shared_ptr<ILock> lock = getOutputLock();
  // The flush happens while the output lock is held, so a line is written out whole before another
  // holder of the lock prints.
  if (lock) lock->lock();
  out << text << std::flush;
  if (lock) lock->unlock();
}

uint32_t LegacyHttpTest::runLatencyFlow(const Config::Server& server,
                                        const Config::Engine& engine) {
  const Url url(server.url, 80);

  LegacyFlowState flow;
  initialiseFlow(flow);
  LegacyThreadContext context;
  context.threadIndex = 0;
  context.needsConnect = 0;
  context.port = static_cast<uint16_t>(url.port);
  context.pingCount = engine.pingCount;
  context.durationSeconds = engine.testDurationSeconds;
  context.baseUrl = url.base;
  context.serverUrl = server.url;
  context.flow = &flow;
  context.addresses = resolveOrExit(url.host, true);

  Http::LegacyHttpTestStage stage(works_.latency, collaborators_.requests);
  context.stage = &stage;
  runLegacyInline(context);

  print("latency: " + std::to_string(context.latencyResultMs) + "\n");
  return context.latencyResultMs;
}

void LegacyHttpTest::runPhase(LegacyFlowState& flow) {
  for (uint32_t i = 0; i < flow.threadCount; ++i) {
    flow.workers[i] = startOrExit(*flow.threads, &legacyThreadMain, flow.contexts[i].get());
  }
  {
    ScopedLock guard(flow.lock);
    // Has to be set before the sampler starts; otherwise its first pass could be its last.
    flow.samplingActive = true;
  }
  std::shared_ptr<IThread> sampler = startOrExit(*flow.threads, &legacySamplerThread, &flow);

  for (uint32_t i = 0; i < flow.threadCount; ++i) {
    // One wait for each worker, in whatever order they finish, since a post does not say which
    // thread it came from.
    if (flow.threadsDone->wait() != 0) {
      // Not a result line: it is shown whatever the format.
      (collaborators_.out != nullptr ? *collaborators_.out : std::cerr)
          << "sem_wait failed HTTPThreadsFlow:\n"
          << std::flush;
      exitProcess(kExitWorkersWaitFailed);
    }
  }
  for (uint32_t i = 0; i < flow.threadCount; ++i) {
    flow.workers[i]->join();
    flow.workers[i].reset();
  }
  {
    ScopedLock guard(flow.lock);
    // Cleared only after the joins, so the sampler's last pass sees the final counters.
    flow.samplingActive = false;
  }
  joinLegacySampler(flow, *sampler);
}

void LegacyHttpTest::failUnmeasuredDownload(const LegacyFlowState& flow,
                                            const LegacyPhaseTotals& totals) {
  // One thread that received data is enough: the failures of the others are then not raised here.
  if (totals.bytes > 0) return;
  // The first thread's reason stands for all: they asked the same server.
  std::string reason = kLegacyNoDataError;
  for (uint32_t i = 0; i < flow.threadCount; ++i) {
    if (!flow.contexts[i]->downloadFailure.empty()) {
      reason = flow.contexts[i]->downloadFailure;
      break;
    }
  }
  fatalError("HTTP_DOWNLOAD_ERROR", reason.c_str(), "HTTPDownload");
}

void LegacyHttpTest::report(LegacyPhase phase, const LegacyPhaseTotals& totals,
                            const LegacySpeedSink& sink) {
  // Without a sink the conversion is done here: 1 kbit is 125 bytes, so 1250000 bytes per second
  // give 10000 kbps.
  const int64_t kbps =
      sink ? sink(phase, totals) : static_cast<int64_t>(totals.bytesPerSecond() / 125);
  print(std::string(phase == LegacyPhase::kDownload ? "download: " : "upload: ") +
        std::to_string(kbps) + "\n");
}

void LegacyHttpTest::runThreadsFlow(const Config::Server& server, const Config::Engine& configured,
                                    const LegacySpeedSink& sink) {
  const Url url(server.url, 80);
  std::shared_ptr<ResolvedAddresses> addresses = resolveOrExit(url.host, false);

  // The table and the contexts have room for kLegacyMaxThreads workers.
  Config::Engine engine = configured;
  if (engine.threadCount > kLegacyMaxThreads) {
    writeLog(LogWarning, __LINE__, "HTTP test runs at most %d threads, not %d",
             static_cast<int>(kLegacyMaxThreads), static_cast<int>(engine.threadCount));
    // Changes the local copy, which legacyPhaseTotals receives later, so the totals use the same
    // thread count as the contexts.
    engine.threadCount = kLegacyMaxThreads;
  }

  std::unique_ptr<LegacyFlowState> flow = allocateOrExit<LegacyFlowState>();
  initialiseFlow(*flow);
  if (flow->samples == nullptr) exitProcess(kExitFatal);
  flow->threadCount = engine.threadCount;
  // Starts at 0 so that a wait blocks until a worker posts. The posts and waits of a phase cancel
  // out, which lets the second phase use the same semaphore.
  flow->threadsDone = flow->threads->createSemaphore(0);
  if (!flow->threadsDone) fatalError("SEMAPHORE_ERROR", "Could not create semaphore", "HTTPTest");

  // The contexts keep plain pointers to these two stages. That holds because runPhase joins its
  // workers before it returns.
  Http::LegacyHttpTestStage uploadStage(works_.upload, collaborators_.requests);
  Http::LegacyHttpTestStage downloadStage(works_.download, collaborators_.requests);
  Http::LegacyHttpTestStage* first = engine.isUploadFirst ? &uploadStage : &downloadStage;
  Http::LegacyHttpTestStage* second = engine.isUploadFirst ? &downloadStage : &uploadStage;
  auto phaseOf = [&](const Http::LegacyHttpTestStage* stage) {
    return stage == &downloadStage ? LegacyPhase::kDownload : LegacyPhase::kUpload;
  };

  for (uint32_t i = 0; i < flow->threadCount; ++i) {
    flow->contexts[i] = allocateOrExit<LegacyThreadContext>();
    LegacyThreadContext& context = *flow->contexts[i];
    // Only the download uses the raw connection, so an upload that runs first does not open one.
    context.needsConnect = first == &downloadStage ? 1 : 0;
    context.threadIndex = i;
    context.port = collaborators_.downloadPort;
    context.durationSeconds = engine.testDurationSeconds;
    context.pingCount = engine.pingCount;
    context.downloadFile = kLegacyDownloadFile;
    context.baseUrl = url.base;
    context.serverUrl = server.url;
    context.stage = first;
    context.addresses = addresses;
    context.flow = flow.get();
  }
  runPhase(*flow);
  const LegacyPhaseTotals firstTotals = legacyPhaseTotals(engine, *flow->samples);
  // Checked before the report, so a download without data ends the process before a speed line is
  // printed.
  if (first == &downloadStage) failUnmeasuredDownload(*flow, firstTotals);
  report(phaseOf(first), firstTotals, sink);

  for (uint32_t i = 0; i < flow->threadCount; ++i) {
    LegacyThreadContext& context = *flow->contexts[i];
    // If the download ran first, its connection simply stays open in the context during the upload
    // and is closed at the end of the flow.
    context.needsConnect = second == &downloadStage ? 1 : 0;
    {
      ScopedLock guard(flow->lock);
      // Without this reset the new sampler would take the first phase's final byte count as its
      // first sample.
      context.bytes = 0;
      context.elapsedMs = 0;
    }
    context.stage = second;
  }
  runPhase(*flow);
  const LegacyPhaseTotals secondTotals = legacyPhaseTotals(engine, *flow->samples);
  if (second == &downloadStage) failUnmeasuredDownload(*flow, secondTotals);

  for (uint32_t i = 0; i < flow->threadCount; ++i) {
    LegacyThreadContext& context = *flow->contexts[i];
    // No worker is left to use the connection after runPhase. It can be empty, for instance if a
    // download had dropped it for a reconnect.
    if (context.connection) context.connection->close();
    context.connection.reset();
  }
  report(phaseOf(second), secondTotals, sink);
}

}  // namespace Quarn::Tachymark
