#include "cli/output/HumanReadableOutputter.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include <boost/format.hpp>

#include "cli/text/TerminalText.h"
#include "platform/Logger.h"

namespace Quarn::Tachymark {
namespace {

const char* const kDownload = "Download";
const char* const kUpload = "Upload";
const char* const kLatency = "Latency";
const char kSpinner[] = "-\\|/";

// Null for the other stages, which onTestFailed takes as a sign to draw no FAILED line.
const char* labelOf(StageType type) {
  switch (type) {
    case StageType::Download:
      return kDownload;
    case StageType::Upload:
      return kUpload;
    case StageType::Latency:
      return kLatency;
    default:
      return nullptr;
  }
}

// "; 2 additional servers" style counts, in the singular for one.
std::string additionalServers(const char* format, int64_t count) {
  return (boost::format(format) % count % (count > 1 ? "s" : "")).str();
}

std::string serverTitle(const Config::Server& server) {
  return CLI::terminalSafe(server.sponsor) + " - " + CLI::terminalSafe(server.name);
}

}  // namespace

HumanReadableOutputter::HumanReadableOutputter(const AppConfiguration* appConfig,
                                               OutputSettings settings, bool progressShown,
                                               ConsoleOutput output)
    : BaseEventListener(std::move(settings), std::move(output)),
      appConfig_(appConfig),
      progressShown_(progressShown),
      rateUnit_(settings_.unit),
      amountUnit_(settings_.unit.getBase(), 0, UnitSpec::kAutomatic, 1) {}

bool HumanReadableOutputter::decimalUnit() const {
  return rateUnit_.getBase() == UnitSpec::kDecimal;
}

void HumanReadableOutputter::logMessage(unsigned level, const std::string& file,
                                        const std::string& function, int line,
                                        const std::string& message) {
  (void)file;
  (void)function;
  (void)line;
  ScopedLock guard(output_.lock);
  // Remembered before the wipe, which clears the flag; without this copy the line would not be
  // redrawn after the message.
  const bool progressWasShown = progressLineShown_;
  if (progressWasShown) wipeProgressLine();
  std::ostream& stream = output_.logStream(static_cast<int>(level));
  stream << "[" << logLevelName(static_cast<int>(level)) << "] " << CLI::terminalSafe(message, true)
         << "\n";
  stream.flush();
  if (progressWasShown && lastReading_) drawProgress(*lastReading_);
}

void HumanReadableOutputter::onProgress(const Reading& reading) {
  ScopedLock guard(output_.lock);
  drawProgress(reading);
  keepLastReading(reading);
}

void HumanReadableOutputter::onStageCompleted(const Reading& reading) {
  ScopedLock guard(output_.lock);
  switch (reading.stageType) {
    case StageType::Download:
      draw(kDownload, reading, DrawMode::Final);
      // Drops the download's servers, so the upload counts only those named by its own readings.
      keptServers_.reset();
      break;
    case StageType::Upload:
      draw(kUpload, reading, DrawMode::Final);
      break;
    case StageType::Latency: {
      // Through single precision, as the values have always been shown.
      const auto latencyMs = static_cast<float>(reading.latency / 1000.0);
      // The extra blank goes before the latency with a decimal unit and before the jitter
      // otherwise, so the line is equally long either way.
      const auto jitterMs = static_cast<float>(reading.jitter / 1000.0);
      *output_.out << (boost::format("%11s: %s%7.2f ms   (%s%.2f ms jitter)\n") % kLatency %
                       (decimalUnit() ? " " : "") % latencyMs % (decimalUnit() ? "" : " ") %
                       jitterMs);
      output_.out->flush();
      break;
    }
    default:
      break;
  }
  keepLastReading(reading);
  // Set after keepLastReading, which clears the flag. In the other order a later failure would
  // print FAILED for a stage that already has its result line.
  lastReadingCompleted_ = true;
}

void HumanReadableOutputter::onTestCompleted(const Result::TestResult& result) {
  ScopedLock guard(output_.lock);
  std::ostream& out = *output_.out;
  if (result.packetLoss.isLossAvailable()) {
    out << (boost::format("Packet Loss: %s%6.1f%%\n") % (decimalUnit() ? " " : "") %
            result.packetLoss.lossPercent);
  } else {
    out << "Packet Loss: Not available.\n";
  }
  const std::string shareUrl = getShareUrl();
  if (!shareUrl.empty()) out << " Result URL: " << CLI::terminalSafe(shareUrl) << "\n";
  out.flush();
}

void HumanReadableOutputter::onStageFailed(StageType type, const std::string& message) {
  {
    ScopedLock guard(output_.lock);
    // The stored reading is kept only if it belongs to the failing stage and is still open.
    // Otherwise an empty one of the right type replaces it, so that onTestFailed finds the label.
    if (!lastReading_ || lastReadingCompleted_ || lastReading_->stageType != type) {
      // The failing stage has no reading of its own yet; name it all the same.
      Reading failed;
      failed.stageType = type;
      keepLastReading(failed);
    }
  }
  onTestFailed(message);
}

void HumanReadableOutputter::onTestFailed(const std::string& message) {
  {
    // The inner block gives the lock back before writeLog, so this method does not hold it while
    // the logger runs.
    ScopedLock guard(output_.lock);
    // A stage that already printed its result did not fail: the failure belongs
    // to a stage that had no reading yet, so only the error line below tells it.
    if (lastReading_ && !lastReadingCompleted_) {
      const char* label = labelOf(lastReading_->stageType);
      if (label) draw(label, *lastReading_, DrawMode::Failed);
    } else if (progressLineShown_) {
      wipeProgressLine();
    }
  }
  // Comes back through the console logger to logMessage.
  writeLog(LogError, __LINE__, "%s", message.c_str());
}

void HumanReadableOutputter::onServerSelected(const Config::Server& server,
                                              const PingDetails* pingDetails,
                                              const std::string& ispName) {
  (void)pingDetails;
  ScopedLock guard(output_.lock);
  *output_.out << "     Server: " << serverTitle(server) << " (id = " << server.id << ")\n"
               << "        ISP: " << CLI::terminalSafe(ispName) << "\n";
  output_.out->flush();
}

void HumanReadableOutputter::onServerSelectionStarted(uint32_t candidates) {
  (void)candidates;
  if (!settings_.selectionDetails) return;
  ScopedLock guard(output_.lock);
  *output_.out << "Selecting server:\n";
  output_.out->flush();
}

void HumanReadableOutputter::onServerLatency(const Config::Server& server, int64_t latencyMicros) {
  if (!settings_.selectionDetails || latencyMicros <= 0) return;
  ScopedLock guard(output_.lock);
  *output_.out << (boost::format("     %6d: %6.2f ms; %s\n") % server.id %
                   (latencyMicros / 1000.0) % serverTitle(server));
  output_.out->flush();
}

void HumanReadableOutputter::onServerFailed(const Config::Server& server, const Error& error) {
  (void)error;
  if (!settings_.selectionDetails) return;
  ScopedLock guard(output_.lock);
  *output_.out << (boost::format("     %6d: Failed; %s\n") % server.id % serverTitle(server));
  output_.out->flush();
}

void HumanReadableOutputter::drawProgress(const Reading& reading) {
  if (reading.stageType == StageType::Download) {
    draw(kDownload, reading, DrawMode::Progress);
  } else if (reading.stageType == StageType::Upload) {
    draw(kUpload, reading, DrawMode::Progress);
  }
}

// Every form starts with a carriage return and so writes over the progress line. Final and Failed
// end with a line feed and clear progressLineShown_, so a later log line neither wipes nor redraws
// anything.
void HumanReadableOutputter::draw(const std::string& label, const Reading& reading, DrawMode mode) {
  const std::string speed = formatRate(rateUnit_, reading.bandwidth);
  // An estimate outside 0 to 1 never draws more than a full bar, nor less than none.
  const double scaled = std::floor(reading.progress * 100.0);
  // Clamped before the cast, because converting an out-of-range double to int is undefined; clamp
  // would let NaN through, so that is tested first. A progress of 0.478 gives 47.
  const int percent = std::isnan(scaled) ? 0 : static_cast<int>(std::clamp(scaled, 0.0, 100.0));

  // A reading without a server list leaves the kept one in place, so the count stays on the line.
  // Four servers give 3 additional ones; an empty list gives 0, not -1.
  if (reading.servers) keptServers_ = reading.servers;
  const int64_t additional =
      keptServers_ ? std::max<int64_t>(0, static_cast<int64_t>(keptServers_->size()) - 1) : 0;
  std::ostream& out = *output_.out;

  if (mode == DrawMode::Failed) {
    out << (boost::format("\r%11s: FAILED %43s\n") % label % "");
    out.flush();
    progressLineShown_ = false;
    return;
  }
  if (mode == DrawMode::Final) {
    const std::string suffix =
        additional > 0 ? additionalServers("; %d additional server%s", additional) : " ";
    out << (boost::format("\r%11s: %13s (data used: %s%s) %30s\n") % label % speed %
            formatAmount(amountUnit_, static_cast<int64_t>(reading.bytes)) % suffix % "");
    out.flush();
    progressLineShown_ = false;
    return;
  }

  const auto now = static_cast<int64_t>(output_.clock->monotonicNow());
  if (!progressShown_) return;
  // The first frame is drawn at once, as lastDrawMicros_ is still 0. After a frame at 5000000 µs,
  // one at 5100000 is dropped and one at 5100001 is drawn. Final and Failed have returned above
  // and are never held back.
  if (lastDrawMicros_ > 0 && now - lastDrawMicros_ <= kRedrawIntervalMicros) return;
  lastDrawMicros_ = now;
  // One '=' for each full 5 percent, then the spinner character: 47 percent gives nine signs.
  const std::string bar =
      std::string(static_cast<std::size_t>(percent / 5), '=') + kSpinner[spinner_ % 4];
  ++spinner_;
  const std::string tail =
      additional > 0 ? additionalServers(" - %d additional server%s", additional) : "";
  out << (boost::format("\r%11s: %13s [%-20s] %2d%%  %s") % label % speed % bar % percent % tail);
  out.flush();
  progressLineShown_ = true;
}

void HumanReadableOutputter::wipeProgressLine() {
  *output_.out << (boost::format("\r%60s\r") % "");
  // Flushed at once, since the log text that follows may go to another stream and the blanks
  // should come out before it.
  output_.out->flush();
  progressLineShown_ = false;
}

void HumanReadableOutputter::keepLastReading(const Reading& reading) {
  // Keeps a copy, so a later log line or failure can still use the reading after the caller's own
  // is gone.
  lastReading_ = std::make_shared<const Reading>(reading);
  lastReadingCompleted_ = false;
}

}  // namespace Quarn::Tachymark
