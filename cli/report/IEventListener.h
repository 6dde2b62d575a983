// The output formatter of a run: every event of the run and, once it exists,
// every log line that passes the console logger's mask go through one
// implementation, chosen by the format name (OutputterFactory.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/report/TestResult.h"
#include "engine/config/Server.h"
#include "engine/connection/NetworkInfo.h"
#include "engine/measure/Reading.h"
#include "engine/stats/ServerSelectionResult.h"
#include "platform/Error.h"

namespace Quarn::Performance {
struct CpuSample;
}

namespace Quarn::Tachymark {

// Operations arrive on the main thread (server list, selection, server selected,
// result saved, test completed), on engine threads (progress from monitor or
// smoothing threads, stage completion, failure and network information from
// stage threads, several at once) and on any thread that logs. Every
// implementation guards its own state and its writes.
class IEventListener {
 public:
  virtual ~IEventListener() = default;

  // One log line, already formatted, from the console logger (level 1 debug,
  // 2 info, 4 warning, 8 error). The console logger holds no lock during the call.
  virtual void logMessage(unsigned level, const std::string& file, const std::string& function,
                          int line, const std::string& message) = 0;
  // True asks the runner to smooth progress over one-second windows.
  virtual bool wantsSmoothedProgress() { return false; }
  // True when the HTTP fallback test's own result lines ("download: 2500") are
  // this format's display of its stages; the others get the stages' final
  // readings instead, as from a line-protocol run.
  virtual bool showsFallbackLines() const { return false; }
  // The run's result identifier, before server selection (main thread).
  virtual void setResultId(const std::string& resultId) = 0;
  // A progress reading of the running stage.
  virtual void onProgress(const Reading& reading) { (void)reading; }
  // The final reading of a stage.
  virtual void onStageCompleted(const Reading& reading) = 0;
  // The run's result, after the upload; the last event of a run (main thread).
  virtual void onTestCompleted(const Result::TestResult& result) = 0;
  // A stage failed with this message; the caller then ends the process (status 2).
  virtual void onTestFailed(const std::string& message) = 0;
  // The stage of this type failed; outputters that show stages may name it. The
  // caller then ends the process (status 2).
  virtual void onStageFailed(StageType type, const std::string& message) {
    (void)type;
    onTestFailed(message);
  }
  // The engine reported the test server's address and the local network texts.
  virtual void onTestStarted(const std::string& serverAddress, const NetworkInfo& networkInfo) {
    (void)serverAddress;
    (void)networkInfo;
  }
  // The server the tests run against; `pingDetails` is null when the server was
  // named on the command line. `ispName` is the configuration's "app.ispName".
  virtual void onServerSelected(const Config::Server& server, const PingDetails* pingDetails,
                                const std::string& ispName) = 0;
  // The configured servers, for the server-list option (main thread; the
  // process ends with status 0 afterwards).
  virtual void showServerList(const std::vector<Config::Server>& servers) { (void)servers; }
  // The result service stored the result under `resultId`, shown at `shareUrl`.
  virtual void onResultSaved(const std::string& resultId, const std::string& shareUrl) {
    (void)resultId;
    (void)shareUrl;
  }
  // The configured length of the transfer stages, seconds.
  virtual void setTransferDuration(uint16_t seconds) { (void)seconds; }
  // A candidate's latency in µs (0 when the server was named on the command line).
  virtual void onServerLatency(const Config::Server& server, int64_t latencyMicros) {
    (void)server;
    (void)latencyMicros;
  }
  // A candidate could not be measured.
  virtual void onServerFailed(const Config::Server& server, const Error& error) {
    (void)server;
    (void)error;
  }
  // Server selection starts with this many candidates.
  virtual void onServerSelectionStarted(uint32_t candidates) { (void)candidates; }
  // Selection chose `server` with this latency in µs (0 when named on the command line).
  virtual void onServerSelectionCompleted(const Config::Server& server, int64_t latencyMicros) {
    (void)server;
    (void)latencyMicros;
  }
  // A CPU load sample; nothing in this system produces one.
  virtual void onCpuMetrics(const Performance::CpuSample& sample) { (void)sample; }
};

}  // namespace Quarn::Tachymark
