// Chooses the test server by idle latency: a handful of candidates from the
// engine context's server list, each measured by its own one-stage latency
// suite with a bounded number in flight, sorted best first into a
// ServerSelectionResult that is stored in the engine context.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/config/Server.h"
#include "engine/measure/ProgressListener.h"
#include "engine/measure/Reading.h"
#include "engine/selection/ServerSelectionListener.h"
#include "engine/stats/ServerSelectionResult.h"
#include "engine/suite/EngineContext.h"
#include "platform/Threading.h"

namespace Quarn {

class IStageFactory;
class Suite;

class ServerSelection : public Runnable {
 public:
  class LatencyProgressListener;

  // `context` outlives the selection and is not used by anything else while it
  // runs; `listener` may be empty. An empty `stageFactory` means the engine's
  // stage classes (tests hand in scripted stages).
  ServerSelection(EngineContext* context, std::shared_ptr<IServerSelectionListener> listener,
                  std::shared_ptr<IStageFactory> stageFactory = nullptr);
  ~ServerSelection() override;
  ServerSelection(const ServerSelection&) = delete;
  ServerSelection& operator=(const ServerSelection&) = delete;

  // The context's server-selection settings as they were at construction.
  const Config::ServerSelection& getSettings() const { return settings_; }

  // Runnable: measures every candidate and stores the sorted result in the
  // engine context. Called on the caller's own thread (the runner's main
  // thread), where every selection-listener operation runs too; returns when
  // every candidate has ended. Without a successful candidate the listener's
  // onSelectionFailed is called last. Run once.
  void run() override;

  // What the last run found.
  const ServerSelectionResult& getResult() const { return result_; }

 private:
  struct Candidate {
    Config::Server server;
    std::shared_ptr<Suite> suite;                    // empty when it could not be made
    std::shared_ptr<LatencyProgressListener> probe;  // empty when it could not be made
    Error error;                                     // why, without a probe
  };

  // Starts the latency suite of one candidate, which has taken a concurrency
  // permit; a candidate whose suite cannot be made or started ends as failed
  // at once and gives the permit back.
  void startCandidate(const Config::Server& server);
  void endUnstarted(Candidate& candidate, const std::string& message);
  Config::Suite candidateConfig(const Config::Server& server) const;

  std::vector<Config::Server> candidates_;
  EngineContext* const context_;
  const std::shared_ptr<IServerSelectionListener> listener_;
  const std::shared_ptr<IStageFactory> stageFactory_;
  const Config::ServerSelection settings_;
  // Bounds the candidates in flight; each ending candidate posts it once.
  const std::shared_ptr<ISemaphore> concurrency_;
  std::deque<Candidate> pending_;  // in start order; main thread only
  ServerSelectionResult result_;
};

// The progress listener of one candidate's suite. Its reports arrive on engine
// threads; the candidate ends at its first completion or failure, which gives
// back the concurrency permit and then posts `done`, each exactly once. Reports
// after the end are ignored, so the details are stable once done is posted.
class ServerSelection::LatencyProgressListener : public IProgressListener {
 public:
  // `concurrency` may be empty. `server` is the candidate: its sponsor
  // adjustment is added to the measured latency.
  LatencyProgressListener(IThreadFactory& threads, std::shared_ptr<ISemaphore> concurrency,
                          const Config::Server& server);

  // IProgressListener
  // Each progress reading adds its current ping, in ms, to the details' pings.
  void onProgress(const std::shared_ptr<Suite>& source, const Reading& reading) override;
  // Success: latency (ms, plus the sponsor adjustment) and jitter (ms).
  void onStageCompleted(const std::shared_ptr<Suite>& source, const Reading& reading) override;
  void onStageFailed(const std::shared_ptr<Suite>& source, const Error& error) override;
  void onNetworkInfo(const std::shared_ptr<Suite>& source, const std::string& remoteAddress,
                     const NetworkInfo& networkInfo) override;
  void onServerVersion(const std::shared_ptr<Suite>& source, uint32_t major, uint32_t minor,
                       uint32_t patch, const std::string& build) override;

  // Ends the candidate as failed with `error` unless it has ended already; for
  // a suite that could not be made or started. Any thread.
  void fail(const Error& error);
  // Blocks until the candidate has ended. Returns at once when no semaphore
  // could be made for it (it then ended as failed at construction).
  void waitDone();
  bool hasEnded() const { return ended_.load(); }

  // Read after waitDone.
  bool succeeded() const { return succeeded_.load(); }
  // The final reading of a successful candidate (a default reading otherwise).
  Reading getReading() const;
  PingDetails getDetails() const;

 private:
  // True for the one caller that ends the candidate.
  bool end();
  void release();

  std::shared_ptr<ISemaphore> done_;
  std::shared_ptr<ILock> lock_;
  Reading reading_;  // guarded by lock_
  std::atomic<bool> succeeded_{false};
  std::atomic<bool> ended_{false};
  const std::shared_ptr<ISemaphore> concurrency_;
  PingDetails details_;  // guarded by lock_
};

// The candidates of a selection: walking `servers` in order, the first
// `serverCount` sponsored servers and the first `serverCount` others; the walk
// stops once both quotas are used.
std::vector<Config::Server> chooseCandidates(const std::vector<Config::Server>& servers,
                                             uint8_t serverCount);

}  // namespace Quarn
