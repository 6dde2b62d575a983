/*
 * Runs the suite's stages as a chain: the calling thread starts the first and blocks on a
 * semaphore, and each completion callback starts the next stage or, after the last, posts the
 * semaphore. Events pass through a smoothing listener to ProgressListener, which records into the
 * shared result and informs the outputter. A failed stage does not post; it calls the exit
 * function.
 */
#include "cli/run/TCPTest.h"

#include "cli/options/Options.h"
#include "cli/report/IEventListener.h"
#include "engine/protocol/AESEncryptor.h"
#include "engine/suite/EngineContext.h"
#include "engine/suite/SmoothingProgressListener.h"
#include "engine/suite/Suite.h"
#include "platform/Logger.h"
#include "platform/Process.h"

namespace Quarn::Tachymark::TCPTest {

namespace {

// The smoothing an outputter that asks for it gets: at most one second, with a
// wobble of 0.05 % of the final speed.
constexpr int64_t kSmoothingMaxDurationMicros = 1000000;
constexpr double kSmoothingJitterPercent = 0.05;

}  // namespace

// An empty `exit` is replaced by exitProcess, so exit_ can be called without a check.
ProgressListener::ProgressListener(std::shared_ptr<IEventListener> outputter,
                                   Result::TestResult* testResult, std::shared_ptr<ISemaphore> done,
                                   std::shared_ptr<ILock> lock, Exit exit)
    : outputter_(std::move(outputter)),
      testResult_(testResult),
      done_(std::move(done)),
      lock_(std::move(lock)),
      exit_(exit ? std::move(exit) : Exit([](int status) { exitProcess(status); })) {}

void ProgressListener::onProgress(const std::shared_ptr<Suite>& source, const Reading& reading) {
  (void)source;
  if (outputter_) outputter_->onProgress(reading);
}

void ProgressListener::onStageCompleted(const std::shared_ptr<Suite>& source,
                                        const Reading& reading) {
  {
    // Held only for the write to the result and released before the outputter is called, so slow
    // output does not keep the lock.
    ScopedLock guard(lock_);
    Result::recordStageResult(*testResult_, reading);
  }
  if (outputter_) outputter_->onStageCompleted(reading);
  if (!source) return;
  const size_t stageCount = source->getConfig().getStages().size();
  // The stage index counts from 0: with three stages, indexes 0 and 1 start another stage, and
  // index 2 goes on to the statistics.
  if (stageCount != static_cast<size_t>(source->getCurrentStageIndex()) + 1) {
    source->startNextStage();
    return;
  }
  {
    ScopedLock guard(lock_);
    testResult_->suiteStats = source->getSuiteStats();
  }
  // Must stay last: the woken thread goes on to use the result without taking the lock.
  if (done_) done_->post();
}

void ProgressListener::onStageFailed(const std::shared_ptr<Suite>& source, const Error& error) {
  if (outputter_) {
    StageType type = source ? source->getCurrentStageType() : StageType::None;
    outputter_->onStageFailed(type, error.describe());
  }
  // `done_` is not posted here, so an exit function that returned would leave runTCPTests waiting.
  exit_(kExitStageFailed);
}

void ProgressListener::onNetworkInfo(const std::shared_ptr<Suite>& source,
                                     const std::string& remoteAddress,
                                     const NetworkInfo& networkInfo) {
  (void)source;
  {
    ScopedLock guard(lock_);
    testResult_->start.networkInfo = networkInfo;
    testResult_->config.dnsIp = remoteAddress;
  }
  if (outputter_) outputter_->onTestStarted(remoteAddress, networkInfo);
}

void ProgressListener::onCpuMetrics(const Performance::CpuSample& sample) {
  if (outputter_) outputter_->onCpuMetrics(sample);
}

int runTCPTests(const std::shared_ptr<IEventListener>& outputter, EngineContext& engineContext,
                Result::TestResult& testResult, const std::string& testGuid,
                const Options* options) {
  (void)options;
  IThreadFactory& threads = *engineContext.getThreadFactory();
  // Starts at 0 so that wait() blocks until the last stage posts; a post that arrives before the
  // wait is kept.
  std::shared_ptr<ISemaphore> done = threads.createSemaphore(0);

  Config::Suite config = engineContext.makeSuiteConfig();
  config.setTestUuid(testGuid);
  std::shared_ptr<Suite> suite = Suite::createFromContext(engineContext, &config);
  suite->enableCommandEncryption(std::make_shared<AESEncryptor>());

  auto listener =
      std::make_shared<ProgressListener>(outputter, &testResult, done, threads.createLock());
  const bool smoothed = outputter && outputter->wantsSmoothedProgress();
  auto smoothing = std::make_shared<SmoothingProgressListener>(
      listener, smoothed ? kSmoothingMaxDurationMicros : 0, kSmoothingJitterPercent);
  suite->setProgressListener(smoothing);

  const Config::Server& server = config.getServer();
  writeLog(LogInfo, __LINE__, "Running Tachymark against host:port %s:%d", server.host.c_str(),
           static_cast<int>(server.port));

  // The listener has to be in place by now, because callbacks can arrive from engine threads as
  // soon as the stage starts.
  suite->startNextStage();
  done->wait();

  // Taken after the last stage for the end record; onNetworkInfo filled the start record.
  const InterfaceInfo interface = suite->probeInterfaceInfo();
  testResult.end.networkInfo.setInterfaceInfo(interface);
  return 0;
}

}  // namespace Quarn::Tachymark::TCPTest
