// The TCP test run: the engine's suite against the selected server, with the
// listener that fills the test result stage by stage, starts each next stage
// and wakes the main thread after the last one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cli/report/TestResult.h"
#include "engine/measure/ProgressListener.h"
#include "platform/Threading.h"

namespace Quarn {
class EngineContext;
}

namespace Quarn::Tachymark {

class IEventListener;
class Options;

namespace TCPTest {

// The application's listener of the suite. Its operations arrive on engine
// threads; the result is written under the listener's lock, and the main thread
// reads it only after `done` is posted.
class ProgressListener : public IProgressListener {
 public:
  // Ends the process; never returns in the program (exitProcess).
  using Exit = std::function<void(int status)>;

  // `testResult` outlives the listener.
  ProgressListener(std::shared_ptr<IEventListener> outputter, Result::TestResult* testResult,
                   std::shared_ptr<ISemaphore> done, std::shared_ptr<ILock> lock,
                   Exit exit = Exit());

  // IProgressListener
  void onProgress(const std::shared_ptr<Suite>& source, const Reading& reading) override;
  // Records the stage, tells the outputter, then starts the next configured
  // stage from this thread or, after the last one, keeps the suite's
  // statistics and posts `done`.
  void onStageCompleted(const std::shared_ptr<Suite>& source, const Reading& reading) override;
  // The outputter reports the error's message; the process ends with status 2.
  void onStageFailed(const std::shared_ptr<Suite>& source, const Error& error) override;
  // The local network texts become the result's start record and the server's
  // address its dnsIp; then the outputter's onTestStarted.
  void onNetworkInfo(const std::shared_ptr<Suite>& source, const std::string& remoteAddress,
                     const NetworkInfo& networkInfo) override;
  void onCpuMetrics(const Performance::CpuSample& sample) override;

 private:
  const std::shared_ptr<IEventListener> outputter_;
  Result::TestResult* const testResult_;  // guarded by lock_
  const std::shared_ptr<ISemaphore> done_;
  const std::shared_ptr<ILock> lock_;
  const Exit exit_;
};

// Runs every configured stage of the context's suite record against the
// selected servers on engine threads and blocks until the last one completes
// (a stage error ends the process with status 2 from its thread). The suite's
// test identifier is `testGuid`; progress is smoothed when the outputter asks
// for it. Returns 0.
int runTCPTests(const std::shared_ptr<IEventListener>& outputter, EngineContext& engineContext,
                Result::TestResult& testResult, const std::string& testGuid,
                const Options* options);

}  // namespace TCPTest
}  // namespace Quarn::Tachymark
