#include "support/engine/MeasurementHarness.h"

#include "engine/measure/StableStop.h"

namespace Quarn::Testing {

std::vector<std::pair<uint32_t, EngineStats::LoadedLatency::Measurement>>
LatencyRecordingListener::loadedLatency() {
  std::lock_guard<std::mutex> guard(mutex_);
  return loadedLatency_;
}

void LatencyRecordingListener::onLoadedLatency(
    uint32_t measurementType, const EngineStats::LoadedLatency::Measurement& measurement) {
  std::lock_guard<std::mutex> guard(mutex_);
  loadedLatency_.emplace_back(measurementType, measurement);
}

FakeMeasurementHost::FakeMeasurementHost(std::shared_ptr<FakeStageHost> stageHost,
                                         std::shared_ptr<IThreadFactory> threads)
    : stageHost_(std::move(stageHost)), threads_(std::move(threads)) {}

// Looks up with find, so asking does not create an entry. An empty result means nothing was handed
// over, while a hand-over of an empty list shows up as one empty deque.
std::vector<std::deque<EngineStats::LoadedLatency::Measurement>> FakeMeasurementHost::handovers(
    int32_t type) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = handovers_.find(type);
  return found == handovers_.end()
             ? std::vector<std::deque<EngineStats::LoadedLatency::Measurement>>()
             : found->second;
}

int FakeMeasurementHost::draws() {
  std::lock_guard<std::mutex> guard(mutex_);
  return draws_;
}

std::shared_ptr<IProgressListener> FakeMeasurementHost::getProgressListener() {
  return stageHost_->getProgressListener();
}

const Config::Suite& FakeMeasurementHost::getSuiteConfig() const {
  return stageHost_->getSuiteConfig();
}

std::shared_ptr<SuiteClock> FakeMeasurementHost::getSuiteClock() {
  return stageHost_->getSuiteClock();
}

std::shared_ptr<CommandEncryptor> FakeMeasurementHost::createCommandEncryptor() {
  return stageHost_->createCommandEncryptor();
}

void FakeMeasurementHost::disableCommandAes() { stageHost_->disableCommandAes(); }

void FakeMeasurementHost::disableCommandRotation() { stageHost_->disableCommandRotation(); }

uint64_t FakeMeasurementHost::randomBetween(uint64_t low, uint64_t high) {
  // uniform_int_distribution requires low <= high, so reversed bounds are swapped. Both ends can
  // be drawn, and a draw with equal bounds still counts.
  if (high < low) std::swap(low, high);
  std::lock_guard<std::mutex> guard(mutex_);
  ++draws_;
  return std::uniform_int_distribution<uint64_t>(low, high)(random_);
}

void FakeMeasurementHost::setLoadedLatencyMeasurements(
    int32_t measurementType, const std::deque<EngineStats::LoadedLatency::Measurement>& list) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Appends instead of replacing, so repeated hand-overs of one type stay visible in order.
  handovers_[measurementType].push_back(list);
}

// Members are initialised in the order the header declares them, and each one uses those before
// it. Moving `threads` or `clock` below its users there would hand them null pointers.
MeasurementHarness::MeasurementHarness()
    : threads(std::make_shared<ManualThreadFactory>()),
      clock(std::make_shared<FakeClock>(utcMicros(2021, 6, 1, 12, 0, 0), 1000000)),
      suiteClock(std::make_shared<SuiteClock>(SuiteClock::kMonotonic, clock)),
      socketFactory(std::make_shared<FakeSocketFactory>()),
      listener(std::make_shared<LatencyRecordingListener>()),
      stageHost(std::make_shared<FakeStageHost>(threads, suiteClock, Config::Suite())),
      host(std::make_shared<FakeMeasurementHost>(stageHost, threads)) {
  stageHost->setListener(listener);
  server.id = 11;
  server.host = kHost;
  server.port = 8080;
  server.addressMode = 0;
  stageHost->config().setServer(server);
  socketFactory->addHost(kHost, {"127.0.0.1"});
  // The maker captures this harness, so the factory must not make sockets after the harness is
  // gone.
  socketFactory->setSocketMaker([this](const FakeSocketFactory::Call& call) {
    std::shared_ptr<ScriptedSocket> made;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto& queue = call.udp ? udpSockets_ : tcpSockets_;
      if (!queue.empty()) {
        made = queue.front();
        queue.pop_front();
      }
    }
    if (!made) made = std::make_shared<ScriptedSocket>();
    // The destination is known only now. The test holds the same socket object, so it can see
    // where the connection went.
    made->setDestination(call.address, call.port);
    return made;
  });
}

std::shared_ptr<ScriptedSocket> MeasurementHarness::addTcpSocket() {
  auto socket = std::make_shared<ScriptedSocket>();
  std::lock_guard<std::mutex> guard(mutex_);
  tcpSockets_.push_back(socket);
  return socket;
}

std::shared_ptr<ScriptedSocket> MeasurementHarness::addUdpSocket() {
  auto socket = std::make_shared<ScriptedSocket>();
  std::lock_guard<std::mutex> guard(mutex_);
  udpSockets_.push_back(socket);
  return socket;
}

std::shared_ptr<ConnectionResolver> MeasurementHarness::resolver(const Config::Stage& config) {
  // Created on the first call and shared by later resolvers, whereas each gets its own strategy.
  // No lock guards this, so do not call it from several threads at once.
  if (!cache_) cache_ = std::make_shared<ResolverCache>(threads, socketFactory);
  auto strategy = std::make_shared<RoundRobinConnectionStrategy>(
      std::vector<Config::Server>{server}, threads->createLock(), 1, 0);
  return std::make_shared<ConnectionResolver>(cache_, host->getSuiteConfig(), config, socketFactory,
                                              strategy);
}

std::shared_ptr<ThroughputCalculator> MeasurementHarness::calculator(const Config::Stage& config) {
  return std::make_shared<ThroughputCalculator>(
      threads, suiteClock, std::make_shared<StableStop>(Config::StableStop()),
      config.maxBytesPerConnection, config.testDurationSeconds, config.minTestDurationSeconds,
      config.threadCount, config.type, Config::kMeasureMethodClient);
}

// After pauses of 200 and 300, pauses() returns both, the clock has moved 500 microseconds and the
// hook has been called with 1 and then 2. The returned function uses this harness, which must
// outlive it.
PauseFunction MeasurementHarness::pause() {
  return [this](uint64_t micros) {
    std::function<void(size_t)> hook;
    size_t count;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      pauses_.push_back(micros);
      count = pauses_.size();
      // Copied here and called after the lock is released: a hook may then queue sockets or call
      // pauses() or onPause(), which would deadlock on the non-recursive mutex otherwise.
      hook = pauseHook_;
    }
    // Comes before the hook, so the hook sees the time at the end of the pause.
    clock->advance(micros);
    if (hook) hook(count);
  };
}

// Replaces any earlier hook; an empty function removes it. A pause that has already copied the old
// hook still calls that one.
void MeasurementHarness::onPause(std::function<void(size_t)> hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  pauseHook_ = std::move(hook);
}

std::vector<uint64_t> MeasurementHarness::pauses() {
  std::lock_guard<std::mutex> guard(mutex_);
  return pauses_;
}

}  // namespace Quarn::Testing
