#include "cli/output/BaseEventListener.h"

#include <cctype>
#include <ostream>

#include <boost/format.hpp>

#include "cli/text/TerminalText.h"

namespace Quarn::Tachymark {

BaseEventListener::BaseEventListener(OutputSettings settings, ConsoleOutput output)
    : settings_(std::move(settings)), output_(std::move(output)) {}

void BaseEventListener::setResultId(const std::string& resultId) {
  std::string lower = resultId;
  // std::tolower is undefined for negative values, which a plain char can have for non-ASCII
  // bytes; hence the detour through unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ScopedLock guard(output_.lock);
  resultId_ = lower;
}

void BaseEventListener::showServerList(const std::vector<Config::Server>& servers) {
  // The widths must match the heading's below. They fill 60 columns before the country, and the
  // rule of 78 leaves 18 for it. Longer texts are not cut but push the rest of the row to the
  // right.
  static const char* const kRow = "%6d  %-30s %-20s %s";
  ScopedLock guard(output_.lock);
  std::ostream& out = *output_.out;
  out << "Closest servers:\n\n";
  out << (boost::format("%6s  %-30s %-20s %s") % "ID" % "Name" % "Location" % "Country") << "\n";
  out << std::string(78, '=') << "\n";
  for (const Config::Server& server : servers) {
    out << (boost::format(kRow) % server.id % CLI::terminalSafe(server.sponsor) %
            CLI::terminalSafe(server.name) % CLI::terminalSafe(server.country))
        << "\n";
  }
  out.flush();
}

void BaseEventListener::onResultSaved(const std::string& resultId, const std::string& shareUrl) {
  ScopedLock guard(output_.lock);
  persisted_ = true;
  // Replaces an identifier kept by setResultId, this time without changing its case.
  resultId_ = resultId;
  shareUrl_ = shareUrl;
}

bool BaseEventListener::isPersisted() const {
  ScopedLock guard(output_.lock);
  return persisted_;
}

std::string BaseEventListener::getResultId() const {
  ScopedLock guard(output_.lock);
  return resultId_;
}

std::string BaseEventListener::getShareUrl() const {
  ScopedLock guard(output_.lock);
  return shareUrl_;
}

void PersistingOutputter::onServerSelected(const Config::Server& server,
                                           const PingDetails* pingDetails,
                                           const std::string& ispName) {
  ScopedLock guard(output_.lock);
  selectedServer_ = server;
  ispName_ = ispName;
  // Null leaves the details of an earlier call in place.
  if (pingDetails) selectedPingDetails_ = *pingDetails;
}

void PersistingOutputter::onProgress(const Reading& reading) {
  if (!reading.servers) return;
  ScopedLock guard(output_.lock);
  keptServers_ = reading.servers;
}

void PersistingOutputter::onStageCompleted(const Reading& reading) {
  ScopedLock guard(output_.lock);
  // Done for every stage type, even those not kept below, so one stage's servers cannot be taken
  // for the next one's.
  keptServers_.reset();
  switch (reading.stageType) {
    case StageType::Latency:
      latencyReading_ = reading;
      break;
    case StageType::Download:
      downloadReading_ = reading;
      break;
    case StageType::Upload:
      uploadReading_ = reading;
      break;
    default:
      break;
  }
}

std::string PersistingOutputter::serverLabel() {
  ScopedLock guard(output_.lock);
  return selectedServer_.sponsor + " - " + selectedServer_.name;
}

std::optional<std::vector<Config::Server>> PersistingOutputter::serversForReading(
    const Reading& reading) const {
  // The caller's own reading needs no lock; only the kept list is shared.
  if (reading.servers) return reading.servers;
  ScopedLock guard(output_.lock);
  return keptServers_;
}

}  // namespace Quarn::Tachymark
