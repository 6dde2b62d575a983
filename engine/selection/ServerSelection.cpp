/*
 * Measures a limited set of servers and stores the outcome in the engine context. run() takes a
 * permit for each candidate before startCandidate() builds and starts its suite, then goes through
 * pending_ to wait for each one and report it. Each permit has to come back exactly once, through
 * the candidate's probe or, when there is none, through endUnstarted(); a lost one could block the
 * starting loop for good.
 */
#include "engine/selection/ServerSelection.h"

#include <exception>
#include <string>
#include <utility>

#include "engine/measure/SuiteClock.h"
#include "engine/protocol/AESEncryptor.h"
#include "engine/suite/Suite.h"
#include "platform/Logger.h"

namespace Quarn {
namespace {

void emitEvent(EngineEvent event) { logEvent(getEngineLogger(), eventName(event)); }

// Without a thread factory there is no semaphore. The null checks on concurrency_ then skip the
// limit, and startCandidate() ends each candidate as failed.
std::shared_ptr<ISemaphore> makePermits(const EngineContext& context, uint8_t count) {
  const auto& threads = context.getThreadFactory();
  return threads ? threads->createSemaphore(count) : nullptr;
}

}  // namespace

// Members are initialised in the order the class declares them. concurrency_ is sized from
// settings_, so settings_ has to stay declared before it.
ServerSelection::ServerSelection(EngineContext* context,
                                 std::shared_ptr<IServerSelectionListener> listener,
                                 std::shared_ptr<IStageFactory> stageFactory)
    : context_(context),
      listener_(std::move(listener)),
      stageFactory_(std::move(stageFactory)),
      settings_(context->getSuite().getServerSelection()),
      concurrency_(makePermits(*context, settings_.maxConcurrency)) {}

ServerSelection::~ServerSelection() = default;

Config::Suite ServerSelection::candidateConfig(const Config::Server& server) const {
  Config::Suite config(server);
  Config::Latency stage;
  stage.threadCount = 1;
  stage.maxBytesPerConnection = 0;
  stage.pingCount = settings_.pingCount;
  stage.method = settings_.latencyMethod;
  config.addStage(stage);
  // The binding comes from the context's own suite, so that the latency is measured from the same
  // local source that suite is configured with.
  config.setSourceBinding(context_->getSuite().getSourceBinding());
  return config;
}

void ServerSelection::startCandidate(const Config::Server& server) {
  if (listener_) listener_->onHostStarted(server);
  // The entry is added before anything can fail, so run() finds and reports this candidate however
  // far its start gets.
  pending_.push_back(Candidate{server, nullptr, nullptr, Error()});
  Candidate& candidate = pending_.back();
  const std::shared_ptr<IThreadFactory>& threads = context_->getThreadFactory();
  if (!threads) {
    endUnstarted(candidate, "No thread factory to run the latency test on");
    return;
  }
  try {
    candidate.probe = std::make_shared<LatencyProgressListener>(*threads, concurrency_, server);
    // The probe can end in its constructor, when it gets no semaphore. It has then given its
    // permit back, and no suite is needed.
    if (candidate.probe->hasEnded()) return;
    const Config::Suite config = candidateConfig(server);
    candidate.suite = Suite::createFromContext(*context_, &config, stageFactory_);
    // The probe has to be attached before the stage starts, because a failure to start is reported
    // through it and run() would otherwise wait for an end that never comes.
    candidate.suite->setProgressListener(candidate.probe);
    candidate.suite->enableCommandEncryption(std::make_shared<AESEncryptor>());
    // A stage that cannot be started reports its failure from here.
    candidate.suite->startNextStage();
  } catch (const std::exception& exception) {
    endUnstarted(candidate,
                 std::string("The latency test could not be started: ") + exception.what());
  } catch (...) {
    endUnstarted(candidate, "The latency test could not be started");
  }
}

// Gives the permit back by one of two routes: a probe does it when it ends, and without a probe it
// is posted here. Doing both would let one more candidate run at a time than the settings allow.
void ServerSelection::endUnstarted(Candidate& candidate, const std::string& message) {
  const Error error(kErrorUnknown, message);
  if (candidate.probe) {
    // Ignored when the suite reported an end already.
    candidate.probe->fail(error);
    return;
  }
  candidate.error = error;
  if (concurrency_) concurrency_->post();
}

void ServerSelection::run() {
  emitEvent(EngineEvent::ServerSelectionStart);
  const std::shared_ptr<SuiteClock>& clock = context_->getSuiteClock();
  const uint64_t start = clock->now();
  result_ = ServerSelectionResult();
  result_.timestamp = currentUtcTimestamp(*clock->getSystemClock());

  candidates_ = chooseCandidates(context_->getServers(), settings_.serverCount);
  if (listener_) listener_->onSelectionStarted(static_cast<uint32_t>(candidates_.size()));

  for (const Config::Server& server : candidates_) {
    // A permit comes back as soon as a running candidate ends.
    if (concurrency_) concurrency_->wait();
    startCandidate(server);
  }

  std::vector<PingDetails> details;
  // Waiting follows the start order, not the finishing order. A slow first candidate delays the
  // reports about the others, but not their measurements, which run on meanwhile.
  for (Candidate& candidate : pending_) {
    PingDetails entry;
    if (candidate.probe) {
      candidate.probe->waitDone();
      entry = candidate.probe->getDetails();
    } else {
      entry.error = candidate.error;
    }
    // Set for both cases, since the entry of a candidate without a probe names no server yet.
    entry.server = candidate.server;
    if (listener_) {
      if (entry.success) {
        listener_->onHostCompleted(candidate.server, candidate.probe->getReading().latency);
      } else {
        listener_->onHostFailed(candidate.server, entry.error);
      }
    }
    details.push_back(std::move(entry));
  }
  result_.setPingDetails(std::move(details));
  const uint64_t end = clock->now();
  // The comparison keeps the unsigned difference from wrapping when the clock did not advance. The
  // division drops the remainder: 2500999 becomes 2500.
  result_.elapsed = end > start ? static_cast<int64_t>((end - start) / 1000) : 0;
  // Stored before the final listener call, because onSelectionCompleted() is handed only the
  // context and has to find the result there.
  context_->setServerSelectionResult(result_);

  if (!listener_) return;
  if (result_.hasServers()) {
    listener_->onSelectionCompleted(context_);
    emitEvent(EngineEvent::ServerSelectionEnd);
  } else {
    // The event goes first: the runner's listener ends the process.
    emitEvent(EngineEvent::ServerSelectionFail);
    listener_->onSelectionFailed(result_);
  }
}

std::vector<Config::Server> chooseCandidates(const std::vector<Config::Server>& servers,
                                             uint8_t serverCount) {
  std::vector<Config::Server> candidates;
  candidates.reserve(static_cast<size_t>(serverCount) + 2);
  uint32_t sponsoredLeft = serverCount;
  uint32_t othersLeft = serverCount;
  for (const Config::Server& server : servers) {
    if (sponsoredLeft == 0 && othersLeft == 0) break;
    // A reference, so that the decrement below reaches the right counter. With serverCount 2 and
    // the order S1 S2 S3 O1 O2 O3, S being sponsored, S3 is skipped, S1 S2 O1 O2 are taken and the
    // walk stops before O3. A count of 0 gives an empty list.
    uint32_t& quota = server.isSponsored ? sponsoredLeft : othersLeft;
    if (quota == 0) continue;
    --quota;
    candidates.push_back(server);
  }
  return candidates;
}

}  // namespace Quarn
