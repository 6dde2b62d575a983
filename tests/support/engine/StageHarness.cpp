/*
 * Records what a stage reports, stands in for its suite, and wires both to a fake clock and
 * scripted sockets. Each report goes into the list of its kind and adds a name to order_ under one
 * lock, so the two stay in step. The host's own cipher is the source of the modes: new stage
 * ciphers copy them, and downgrades change them there. Tests adjust stageConfig before calling
 * resolver() or calculator(), which pass on its values as they are at that moment.
 */
#include "support/engine/StageHarness.h"

#include "engine/measure/StableStop.h"
#include "engine/protocol/AESEncryptor.h"
#include "platform/posix/Threads.h"

namespace Quarn::Testing {

// This and the other getters return copies, so a test can walk the result while stage threads go
// on reporting.
std::vector<Reading> RecordingListener::progress() {
  std::lock_guard<std::mutex> guard(mutex_);
  return progress_;
}

std::vector<Reading> RecordingListener::completions() {
  std::lock_guard<std::mutex> guard(mutex_);
  return completions_;
}

std::vector<Error> RecordingListener::failures() {
  std::lock_guard<std::mutex> guard(mutex_);
  return failures_;
}

std::vector<InvalidTimestampNotice> RecordingListener::notices() {
  std::lock_guard<std::mutex> guard(mutex_);
  return notices_;
}

std::vector<RecordingListener::Version> RecordingListener::versions() {
  std::lock_guard<std::mutex> guard(mutex_);
  return versions_;
}

std::vector<std::string> RecordingListener::networkAddresses() {
  std::lock_guard<std::mutex> guard(mutex_);
  return networkAddresses_;
}

size_t RecordingListener::reportCount() {
  // One lock covers the whole sum, so no report lands between two sizes. The total equals the
  // length of order_: two progress reports and a completion give 3.
  std::lock_guard<std::mutex> guard(mutex_);
  return progress_.size() + completions_.size() + failures_.size() + notices_.size() +
         versions_.size() + networkAddresses_.size();
}

std::vector<std::string> RecordingListener::order() {
  std::lock_guard<std::mutex> guard(mutex_);
  return order_;
}

void RecordingListener::onProgress(const std::shared_ptr<Suite>&, const Reading& reading) {
  std::lock_guard<std::mutex> guard(mutex_);
  progress_.push_back(reading);
  order_.push_back("progress");
}

void RecordingListener::onStageCompleted(const std::shared_ptr<Suite>&, const Reading& reading) {
  std::lock_guard<std::mutex> guard(mutex_);
  completions_.push_back(reading);
  order_.push_back("completed");
}

void RecordingListener::onStageFailed(const std::shared_ptr<Suite>&, const Error& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  failures_.push_back(error);
  order_.push_back("failed");
}

void RecordingListener::onInvalidTimestamp(const std::shared_ptr<Suite>&,
                                           const InvalidTimestampNotice& notice) {
  std::lock_guard<std::mutex> guard(mutex_);
  notices_.push_back(notice);
  order_.push_back("timestamp");
}

void RecordingListener::onNetworkInfo(const std::shared_ptr<Suite>&,
                                      const std::string& remoteAddress, const NetworkInfo&) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The address is kept and the NetworkInfo is dropped, so a test cannot check the latter here.
  networkAddresses_.push_back(remoteAddress);
  order_.push_back("network");
}

void RecordingListener::onServerVersion(const std::shared_ptr<Suite>&, uint32_t major,
                                        uint32_t minor, uint32_t patch, const std::string& build) {
  std::lock_guard<std::mutex> guard(mutex_);
  versions_.push_back({major, minor, patch, build});
  order_.push_back("version");
}

// The cipher is built from threads_, not from the parameter, which has been moved from by then.
// This relies on threads_ being declared before cipher_, since members are initialized in
// declaration order.
FakeStageHost::FakeStageHost(std::shared_ptr<IThreadFactory> threads,
                             std::shared_ptr<SuiteClock> clock, const Config::Suite& config)
    : threads_(std::move(threads)),
      clock_(std::move(clock)),
      config_(config),
      cipher_(std::make_shared<CommandEncryptor>(nullptr, threads_, 12345)) {}

void FakeStageHost::configureCipher(bool aes, uint8_t rotationShift) {
  // When AES is turned on, the encryptor must be in place before configure() enables the mode.
  cipher_->setEncryptor(aes ? std::make_shared<AESEncryptor>() : nullptr);
  cipher_->configure(aes, rotationShift);
}

void FakeStageHost::setListener(std::shared_ptr<IProgressListener> listener) {
  std::lock_guard<std::mutex> guard(mutex_);
  listener_ = std::move(listener);
}

int FakeStageHost::aesDowngrades() {
  std::lock_guard<std::mutex> guard(mutex_);
  return aesDowngrades_;
}

int FakeStageHost::rotationDowngrades() {
  std::lock_guard<std::mutex> guard(mutex_);
  return rotationDowngrades_;
}

std::shared_ptr<IProgressListener> FakeStageHost::getProgressListener() {
  std::lock_guard<std::mutex> guard(mutex_);
  return listener_;
}

std::shared_ptr<CommandEncryptor> FakeStageHost::createCommandEncryptor() {
  uint32_t seed;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Incremented before use from a start of 1, so the first stage cipher gets seed 2 and the next
    // 3. The sequence is the same in every run, and ciphers of one host differ in seed.
    seed = ++seed_;
  }
  // The encryptor object is shared with the suite cipher, while the modes below are copied as they
  // stand now. A downgrade made through the host therefore shows in the ciphers created after it.
  auto cipher = std::make_shared<CommandEncryptor>(cipher_->getEncryptor(), threads_, seed);
  cipher->configure(cipher_->isAesEnabled(), cipher_->getRotationShift());
  return cipher;
}

void FakeStageHost::disableCommandAes() {
  // Only the mode goes off; the encryptor stays set. The counter rises on every call, even when
  // AES was off already, so a test can tell one downgrade from a repeated one.
  cipher_->setAesEnabled(false);
  std::lock_guard<std::mutex> guard(mutex_);
  ++aesDowngrades_;
}

void FakeStageHost::disableCommandRotation() {
  cipher_->setRotationShift(0);
  std::lock_guard<std::mutex> guard(mutex_);
  ++rotationDowngrades_;
}

StageHarness::StageHarness(StageType type)
    : threads(std::make_shared<Posix::ThreadFactory>()),
      clock(std::make_shared<FakeClock>(1000000, 1000000)),
      suiteClock(std::make_shared<SuiteClock>(SuiteClock::kMonotonic, clock)),
      socketFactory(std::make_shared<FakeSocketFactory>()),
      listener(std::make_shared<RecordingListener>()),
      host(std::make_shared<FakeStageHost>(threads, suiteClock, Config::Suite())),
      socket(std::make_shared<ScriptedSocket>()),
      stageConfig(type) {
  host->setListener(listener);
  server.id = 11;
  server.host = kHost;
  server.port = 8080;
  server.addressMode = 0;
  host->config().setServer(server);
  socketFactory->addHost(kHost, {"127.0.0.1"});
  // The maker captures this, so the harness has to stay where it is and outlive any use of the
  // socket factory. It reads the socket member when called, so a test may replace that before the
  // first connection.
  socketFactory->setSocketMaker([this](const FakeSocketFactory::Call& call) {
    std::shared_ptr<ScriptedSocket> made;
    // The atomic exchange returns false to one caller alone, so two threads connecting at once
    // cannot both get the scripted socket.
    if (!socketHandedOut_.exchange(true)) {
      made = socket;
    } else {
      made = std::make_shared<ScriptedSocket>();
    }
    made->setDestination(call.address, call.port);
    return made;
  });
}

std::shared_ptr<ConnectionResolver> StageHarness::resolver() {
  // Made once and shared by all resolvers of this harness, whereas each call builds a fresh
  // strategy.
  if (!cache_) cache_ = std::make_shared<ResolverCache>(threads, socketFactory);
  auto strategy = std::make_shared<RoundRobinConnectionStrategy>(
      std::vector<Config::Server>{server}, threads->createLock(), 1, 0);
  return std::make_shared<ConnectionResolver>(cache_, host->getSuiteConfig(), stageConfig,
                                              socketFactory, strategy);
}

std::shared_ptr<ThroughputCalculator> StageHarness::calculator() {
  return std::make_shared<ThroughputCalculator>(
      threads, suiteClock, std::make_shared<StableStop>(Config::StableStop()),
      stageConfig.maxBytesPerConnection, stageConfig.testDurationSeconds,
      stageConfig.minTestDurationSeconds, stageConfig.threadCount, stageConfig.type,
      Config::kMeasureMethodClient);
}

}  // namespace Quarn::Testing
