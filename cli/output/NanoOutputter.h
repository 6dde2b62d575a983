// The "legacy" format: "key: value" lines as the stages finish, and optional
// colon-separated progress lines, with speeds as plain numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cli/config/AppConfiguration.h"
#include "cli/output/BaseEventListener.h"
#include "cli/output/OutputterFactory.h"

namespace Quarn::Tachymark {

class NanoOutputter : public BaseEventListener {
 public:
  // `appConfig` outlives the outputter.
  NanoOutputter(const AppConfiguration* appConfig, OutputSettings settings, ConsoleOutput output);

  // On: progress as "<label>:<percent>%:<speed>:<delta>" lines on standard
  // output; off (the default): as info log lines. Set before the run starts.
  void setProgressLines(bool on) { progressLines_ = on; }
  bool hasProgressLines() const { return progressLines_; }

  // IEventListener
  // "[<local time>] [<level>] <message>" on the level's stream.
  void logMessage(unsigned level, const std::string& file, const std::string& function, int line,
                  const std::string& message) override;
  // Logs the message as an error.
  void onTestFailed(const std::string& message) override;
  // "serverid: <id>" and "isp: <name>".
  void onServerSelected(const Config::Server& server, const PingDetails* pingDetails,
                        const std::string& ispName) override;
  // With the selection-details option: a line per candidate.
  void onServerSelectionStarted(uint32_t candidates) override;
  void onServerLatency(const Config::Server& server, int64_t latencyMicros) override;
  void onServerFailed(const Config::Server& server, const Error& error) override;
  // A progress line of a download or upload reading whose byte count changed.
  void onProgress(const Reading& reading) override;
  // The last progress line and "download: <kbps>" or "upload: <kbps>"; for the
  // latency stage "latency: <ms>" and "jitter: <ms>".
  void onStageCompleted(const Reading& reading) override;
  // "shareUrl: <url>".
  void onResultSaved(const std::string& resultId, const std::string& shareUrl) override;
  // "packet loss: <percent>%" when it was measured.
  void onTestCompleted(const Result::TestResult& result) override;

 private:
  // The caller holds output_.lock. Returns the info log text when progress
  // lines are off and a line is due; the caller logs it after the lock.
  std::string progressLine(const char* label, const Reading& reading, bool final);
  void logProgress(const std::string& text);

  const AppConfiguration* appConfig_;
  bool progressLines_ = false;
  int64_t lastLineMicros_ = 0;  // guarded by output_.lock; monotonic
  Reading keptReading_;         // guarded by output_.lock; the last one a line was written for
};

// The format table's maker: progress lines only for an explicit "--progress=yes".
std::shared_ptr<IEventListener> makeNanoOutputter(const OutputterArguments& arguments);

}  // namespace Quarn::Tachymark
