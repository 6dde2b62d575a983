/*
 * Writes a test run as plain text lines and turns transfer readings into progress, either on
 * standard output or as info log text. Download and upload readings go through progressLine, which
 * compares each with keptReading_ and lastLineMicros_ while the caller holds output_.lock. Text
 * meant for the log is handed back and logged after the lock is released, because the console
 * logger leads back to logMessage, which takes the same lock. The end of a stage or of the test
 * resets keptReading_.
 */
#include "cli/output/NanoOutputter.h"

#include <cmath>
#include <ostream>

#include <boost/format.hpp>

#include "cli/report/TestResult.h"
#include "cli/text/TerminalText.h"
#include "platform/Logger.h"

namespace Quarn::Tachymark {

NanoOutputter::NanoOutputter(const AppConfiguration* appConfig, OutputSettings settings,
                             ConsoleOutput output)
    : BaseEventListener(std::move(settings), std::move(output)), appConfig_(appConfig) {}

void NanoOutputter::logMessage(unsigned level, const std::string& file, const std::string& function,
                               int line, const std::string& message) {
  (void)file;
  (void)function;
  (void)line;
  // Taken before the lock, so when threads compete for it, lines can come out slightly out of time
  // order.
  const std::string time = output_.clock->timestampText(true);
  ScopedLock guard(output_.lock);
  std::ostream& stream = output_.logStream(static_cast<int>(level));
  stream << "[" << time << "] [" << logLevelName(static_cast<int>(level)) << "] "
         << CLI::terminalSafe(message, true) << "\n";
  stream.flush();
}

// Call this without output_.lock held, since logMessage acquires it.
void NanoOutputter::onTestFailed(const std::string& message) {
  // Comes back through the console logger to logMessage.
  writeLog(LogError, __LINE__, "%s", message.c_str());
}

void NanoOutputter::onServerSelected(const Config::Server& server, const PingDetails* pingDetails,
                                     const std::string& ispName) {
  (void)pingDetails;
  ScopedLock guard(output_.lock);
  *output_.out << "serverid: " << server.id << "\n"
               << "isp: " << CLI::terminalSafe(ispName) << "\n";
  output_.out->flush();
}

void NanoOutputter::onServerSelectionStarted(uint32_t candidates) {
  if (!settings_.selectionDetails) return;
  ScopedLock guard(output_.lock);
  *output_.out << "Finding best server from " << candidates << " options:\n";
  output_.out->flush();
}

void NanoOutputter::onServerLatency(const Config::Server& server, int64_t latencyMicros) {
  // A zero or negative latency is no usable reading and gets no line; 1500 microseconds prints as
  // 1.50 ms.
  if (!settings_.selectionDetails || latencyMicros <= 0) return;
  ScopedLock guard(output_.lock);
  *output_.out << (boost::format("selection result: %d; %s; %s: %.2f ms\n") % server.id %
                   CLI::terminalSafe(server.sponsor) % CLI::terminalSafe(server.name) %
                   (latencyMicros / 1000.0));
  output_.out->flush();
}

void NanoOutputter::onServerFailed(const Config::Server& server, const Error& error) {
  (void)error;
  if (!settings_.selectionDetails) return;
  ScopedLock guard(output_.lock);
  *output_.out << (boost::format("selection result: %d; %s; %s: selection failed\n") % server.id %
                   CLI::terminalSafe(server.sponsor) % CLI::terminalSafe(server.name));
  output_.out->flush();
}

std::string NanoOutputter::progressLine(const char* label, const Reading& reading, bool final) {
  // Rounded down so that a progress of 0.999 shows 99%; the %.0f below would otherwise round it up
  // to 100 before the stage is done.
  const double percent = std::floor(reading.progress * 100.0);
  const auto now = static_cast<int64_t>(output_.clock->monotonicNow());
  const bool changed = reading.bytes != keptReading_.bytes;
  // A reading that is not final needs a new byte count and, once a line has been written, a clock
  // that has moved on. A skipped reading leaves keptReading_ alone, so its bytes are counted in
  // the next line's delta. A final reading always gets its line, even with a delta of 0.
  if (!final && !(changed && (lastLineMicros_ <= 0 || now > lastLineMicros_))) return "";
  // Subtracted as signed values, so a count that falls from 5000 to 3000 gives -2000 instead of
  // wrapping around to a huge number.
  const double delta = static_cast<double>(static_cast<int64_t>(reading.bytes) -
                                           static_cast<int64_t>(keptReading_.bytes));
  const auto speed = static_cast<double>(reading.bandwidth);
  lastLineMicros_ = now;

  // Stays empty when the line goes straight to standard output, which tells logProgress that there
  // is nothing to log.
  std::string logText;
  if (!settings_.deltaPerf) {
    if (progressLines_) {
      *output_.out << (boost::format("%s:%.0f%%:%.0f:%.0f\n") % label % percent % speed % delta);
    } else {
      logText =
          (boost::format("%s test: Received %.0f bytes\t%.0f%% complete\t%.0f bytes/sec avg") %
           label % delta % percent % speed)
              .str();
    }
  } else {
    // Elapsed times are in microseconds: 250000 bytes more over 500000 microseconds give 0.50
    // seconds and a rate of 500000 bytes per second.
    const double seconds = static_cast<double>(reading.elapsed - keptReading_.elapsed) / 1000000.0;
    // Two readings at the same elapsed time have no rate; 0 rather than inf or nan.
    const double rate = seconds != 0.0 ? delta / seconds : 0.0;
    if (progressLines_) {
      *output_.out << (boost::format("%s:%.0f%%:%.0f:%.0f:%.0f:%.2f\n") % label % percent % speed %
                       delta % rate % seconds);
    } else {
      logText = (boost::format("%s test: Received %.0f bytes\t%.0f%% complete\t%.0f "
                               "bytes/sec\t%.0f bytes/sec in the last %.2fs") %
                 label % delta % percent % speed % rate % seconds)
                    .str();
    }
  }
  output_.out->flush();
  // Replaced only after the delta and the rate have been worked out from the old reading.
  keptReading_ = reading;
  return logText;
}

void NanoOutputter::logProgress(const std::string& text) {
  // The text contains percent signs, so it is passed as an argument and never as the format
  // string.
  if (!text.empty()) writeLog(LogInfo, __LINE__, "%s", text.c_str());
}

void NanoOutputter::onProgress(const Reading& reading) {
  const char* label = reading.stageType == StageType::Download ? "Download"
                      : reading.stageType == StageType::Upload ? "Upload"
                                                               : nullptr;
  // Readings of other stages, such as latency, make no progress line.
  if (!label) return;
  std::string logText;
  {
    // The inner block ends the lock before logProgress runs; logging inside it would enter
    // logMessage with the lock still held.
    ScopedLock guard(output_.lock);
    logText = progressLine(label, reading, false);
  }
  logProgress(logText);
}

void NanoOutputter::onStageCompleted(const Reading& reading) {
  std::string logText;
  {
    ScopedLock guard(output_.lock);
    std::ostream& out = *output_.out;
    switch (reading.stageType) {
      case StageType::Download:
        // On standard output the last progress line comes before the total. As log text it follows
        // the total, because it is logged only after the block below ends.
        logText = progressLine("Download", reading, true);
        out << "download: " << Result::toKbps(reading.bandwidth) << "\n";
        break;
      case StageType::Upload:
        logText = progressLine("Upload", reading, true);
        out << "upload: " << Result::toKbps(reading.bandwidth) << "\n";
        break;
      // The latency is cut off, not rounded: 12900 microseconds print as 12, while a jitter of
      // 1500 prints as 1.50.
      case StageType::Latency:
        // Whole milliseconds, and the jitter through single precision as it has
        // always been shown.
        out << (boost::format("latency: %d\njitter: %.2f\n") %
                static_cast<int64_t>(reading.latency / 1000.0) %
                static_cast<float>(reading.jitter / 1000.0));
        break;
      default:
        break;
    }
    out.flush();
    // The next stage counts its bytes and elapsed time from a fresh reading; otherwise its first
    // delta would be taken against this stage's totals. lastLineMicros_ carries over, as the clock
    // runs on across stages.
    keptReading_ = Reading();
  }
  logProgress(logText);
}

void NanoOutputter::onResultSaved(const std::string& resultId, const std::string& shareUrl) {
  (void)resultId;
  ScopedLock guard(output_.lock);
  *output_.out << "shareUrl: " << CLI::terminalSafe(shareUrl) << "\n";
  output_.out->flush();
}

void NanoOutputter::onTestCompleted(const Result::TestResult& result) {
  ScopedLock guard(output_.lock);
  if (result.packetLoss.isLossAvailable()) {
    *output_.out << (boost::format("packet loss: %.2f%%\n") % result.packetLoss.lossPercent);
    output_.out->flush();
  }
  keptReading_ = Reading();
}

std::shared_ptr<IEventListener> makeNanoOutputter(const OutputterArguments& arguments) {
  auto outputter =
      std::make_shared<NanoOutputter>(arguments.appConfig, arguments.settings, arguments.console);
  // Zero and negative values both leave progress lines off, whether or not output is a terminal.
  // Set before the outputter is shared, because setProgressLines takes no lock.
  outputter->setProgressLines(arguments.progress > 0);
  return outputter;
}

}  // namespace Quarn::Tachymark
