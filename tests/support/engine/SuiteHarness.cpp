/*
 * Wires a real Suite to manual threads, a fake clock and scripted stages, and takes them apart
 * again. The first suite() call builds the suite, directly or through startNext() or
 * storeLatencyResult(), so config must be ready before it.
 */
#include "support/engine/SuiteHarness.h"

namespace Quarn::Testing {

// With a factory passed in, manual still exists but gets none of the suite's tasks.
SuiteHarness::SuiteHarness(std::shared_ptr<IThreadFactory> threadFactory)
    : manual(std::make_shared<ManualThreadFactory>()),
      threads(threadFactory ? std::move(threadFactory) : manual) {
  Config::Server server;
  server.host = "127.0.0.1";
  server.id = 1;
  config.setServer(server);
}

SuiteHarness::~SuiteHarness() {
  // A waiting task holds its stage and, through it, the suite.
  manual->runAll();
  if (suite_) {
    // A stage left running holds the suite, which holds the stage.
    suite_->setProgressListener(nullptr);
    suite_->cancelCurrentStage();
    // Runs whatever the cancel left waiting, now without a listener.
    manual->runAll();
  }
  listener->setCompletedHook(nullptr);
  // Comes last, so the stages outlive the tasks run above.
  stages->clear();
}

Config::Stage SuiteHarness::stage(StageType type, uint8_t threads, uint16_t seconds) {
  Config::Stage stage(type);
  stage.threadCount = threads;
  stage.testDurationSeconds = seconds;
  stage.minTestDurationSeconds = 0;
  stage.maxBytesPerConnection = 0;
  return stage;
}

std::shared_ptr<Suite> SuiteHarness::suite() {
  if (!suite_) {
    suite_ = std::make_shared<Suite>(config, nullptr, suiteClock, threads, stages);
    suite_->setProgressListener(listener);
  }
  return suite_;
}

std::shared_ptr<ThreadedStage> SuiteHarness::startNext() {
  suite()->startNextStage();
  return suite()->getCurrentStage();
}

void SuiteHarness::storeLatencyResult(int64_t latencyMicros) {
  Reading latency(latencyMicros, latencyMicros, 0, 0, 0, 0, 0, Error(), 1.0);
  suite()->setStageResult(StageType::Latency, latency);
}

}  // namespace Quarn::Testing
