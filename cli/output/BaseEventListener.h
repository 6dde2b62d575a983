// The two abstract bases of the concrete outputters: the result identifiers and
// the server table that all share, and the bookkeeping of the outputters that
// print their final output from what the run reported.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/output/ConsoleOutput.h"
#include "cli/output/OutputSettings.h"
#include "cli/report/IEventListener.h"

namespace Quarn::Tachymark {

class BaseEventListener : public IEventListener {
 public:
  BaseEventListener(OutputSettings settings, ConsoleOutput output);

  // IEventListener
  // Keeps the identifier with its ASCII letters in lower case.
  void setResultId(const std::string& resultId) override;
  // Prints "Closest servers:" and a table of id, sponsor, name and country.
  void showServerList(const std::vector<Config::Server>& servers) override;
  // Keeps the identifier as given and the share URL; the result counts as persisted.
  void onResultSaved(const std::string& resultId, const std::string& shareUrl) override;

  bool isPersisted() const;
  std::string getResultId() const;
  std::string getShareUrl() const;

 protected:
  const OutputSettings settings_;
  const ConsoleOutput output_;  // output_.lock guards every member below and each write

 private:
  bool persisted_ = false;  // guarded by output_.lock
  std::string resultId_;    // guarded by output_.lock
  std::string shareUrl_;    // guarded by output_.lock
};

class PersistingOutputter : public BaseEventListener {
 public:
  using BaseEventListener::BaseEventListener;

  // IEventListener
  // Keeps the server, the ISP name and, when given, the ping details.
  void onServerSelected(const Config::Server& server, const PingDetails* pingDetails,
                        const std::string& ispName) override;
  // Keeps the reading's server list when it carries one.
  void onProgress(const Reading& reading) override;
  // Forgets the kept server list, then keeps a latency, download or upload
  // reading as that stage's result.
  void onStageCompleted(const Reading& reading) override;

  // "<sponsor> - <name>" of the selected server.
  virtual std::string serverLabel();

  // The reading's own server list when it carries one, else the kept one.
  std::optional<std::vector<Config::Server>> serversForReading(const Reading& reading) const;

 protected:
  Config::Server selectedServer_;                           // guarded by output_.lock
  std::string ispName_;                                     // guarded by output_.lock
  Reading uploadReading_;                                   // guarded by output_.lock
  Reading downloadReading_;                                 // guarded by output_.lock
  Reading latencyReading_;                                  // guarded by output_.lock
  PingDetails selectedPingDetails_;                         // guarded by output_.lock
  std::optional<std::vector<Config::Server>> keptServers_;  // guarded by output_.lock
};

}  // namespace Quarn::Tachymark
