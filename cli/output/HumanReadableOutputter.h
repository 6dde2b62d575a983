// The default output: a short report for a person at a terminal, with an
// animated progress line during the transfer stages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/config/AppConfiguration.h"
#include "cli/output/BaseEventListener.h"
#include "cli/text/Units.h"

namespace Quarn::Tachymark {

class HumanReadableOutputter : public BaseEventListener {
 public:
  // At most one progress frame per this interval, on the monotonic clock.
  static constexpr int64_t kRedrawIntervalMicros = 100000;

  // `appConfig` outlives the outputter. `progressShown` turns the progress
  // frames on (the factory decides it).
  HumanReadableOutputter(const AppConfiguration* appConfig, OutputSettings settings,
                         bool progressShown, ConsoleOutput output);

  bool isProgressShown() const { return progressShown_; }

  // IEventListener
  // Wipes a progress line, prints "[<level>] <message>" on the level's stream,
  // then redraws the progress line (subject to the redraw interval).
  void logMessage(unsigned level, const std::string& file, const std::string& function, int line,
                  const std::string& message) override;
  bool wantsSmoothedProgress() override { return true; }
  bool showsFallbackLines() const override { return true; }
  // Draws the progress line of a download or upload reading.
  void onProgress(const Reading& reading) override;
  // The final line of a download, upload or latency stage.
  void onStageCompleted(const Reading& reading) override;
  // The packet-loss line and the result URL.
  void onTestCompleted(const Result::TestResult& result) override;
  // A FAILED line for the stage of the last reading, then the message as an error.
  void onTestFailed(const std::string& message) override;
  void onStageFailed(StageType type, const std::string& message) override;
  // The server and ISP lines.
  void onServerSelected(const Config::Server& server, const PingDetails* pingDetails,
                        const std::string& ispName) override;
  // With the selection-details option: one line per candidate.
  void onServerSelectionStarted(uint32_t candidates) override;
  void onServerLatency(const Config::Server& server, int64_t latencyMicros) override;
  void onServerFailed(const Config::Server& server, const Error& error) override;

 private:
  enum class DrawMode { Progress, Final, Failed };

  // The caller holds output_.lock for all of these.
  void draw(const std::string& label, const Reading& reading, DrawMode mode);
  void drawProgress(const Reading& reading);
  void wipeProgressLine();
  void keepLastReading(const Reading& reading);
  bool decimalUnit() const;

  const AppConfiguration* appConfig_;
  const bool progressShown_;
  const UnitSpec rateUnit_;
  const UnitSpec amountUnit_;
  int64_t lastDrawMicros_ = 0;                              // guarded by output_.lock
  std::shared_ptr<const Reading> lastReading_;              // guarded by output_.lock
  bool lastReadingCompleted_ = false;                       // guarded by output_.lock
  bool progressLineShown_ = false;                          // guarded by output_.lock
  std::optional<std::vector<Config::Server>> keptServers_;  // guarded by output_.lock
  uint32_t spinner_ = 0;  // guarded by output_.lock; one step per frame
};

}  // namespace Quarn::Tachymark
