/*
 * Builds stages whose behaviour comes from a per-type script and keeps each one made so a test can
 * drive it later. Settings placed on the factory are copied into a stage or timer when it is
 * created, so they have to be set before the suite asks for one. Reports go straight from the
 * stage to the listener named in its request, and the shared calculator supplies the default
 * reading. One mutex guards the factory's changeable settings, while each stage has its own for
 * delivery figures.
 */
#include "support/engine/ScriptedStage.h"

#include <stdexcept>

namespace Quarn::Testing {

ScriptedStage::ScriptedStage(std::shared_ptr<IStageHost> suite, const StageRequest& request,
                             std::function<void(ScriptedStage&)> script)
    : BaseStage(std::move(suite), request.config, request.calculator),
      request_(request),
      script_(std::move(script)) {}

void ScriptedStage::run() {
  // Set before the script runs, so a script, or another thread watching while it runs, already
  // sees ran() as true.
  ran_ = true;
  if (script_) script_(*this);
}

std::shared_ptr<IProgressListener> ScriptedStage::getProgressListener() {
  // The request holds the listener weakly, so a report made after the listener is gone is dropped
  // without an error.
  return request_.listener.lock();
}

std::shared_ptr<Suite> ScriptedStage::source() const {
  return suite_ ? suite_->getListenerSource() : nullptr;
}

void ScriptedStage::complete() { complete(calculator_->getReading()); }

void ScriptedStage::complete(const Reading& reading) {
  if (auto listener = getProgressListener()) listener->onStageCompleted(source(), reading);
}

void ScriptedStage::fail(const Error& error) {
  if (auto listener = getProgressListener()) listener->onStageFailed(source(), error);
}

void ScriptedStage::progress(const Reading& reading) {
  if (auto listener = getProgressListener()) listener->onProgress(source(), reading);
}

void ScriptedStage::addBytes(uint64_t bytes) { calculator_->addBytes(bytes); }

std::optional<Delivery> ScriptedStage::delivery() {
  // A lock of its own lets a test change the figures while another thread polls them.
  std::lock_guard<std::mutex> guard(deliveryMutex_);
  return delivery_;
}

void ScriptedStage::setDelivery(std::optional<Delivery> delivery) {
  std::lock_guard<std::mutex> guard(deliveryMutex_);
  delivery_ = delivery;
}

FakeMonitorTimer::FakeMonitorTimer(std::shared_ptr<SuiteClock> clock, uint64_t intervalMicros,
                                   std::shared_ptr<FakeClock> fakeClock,
                                   std::function<void(int)> onTick, int tickLimit)
    : IntervalTimer(std::move(clock), intervalMicros),
      fakeClock_(std::move(fakeClock)),
      onTick_(std::move(onTick)),
      tickLimit_(tickLimit) {}

uint64_t FakeMonitorTimer::sleep() {
  // The check comes before the clock moves: with a limit of 3, sleeps 1 to 3 advance it and the
  // fourth throws, leaving the time unchanged.
  if (++ticks_ > tickLimit_) throw std::runtime_error("monitor tick limit reached");
  fakeClock_->advance(interval());
  // The hook sees the clock already advanced. It is the timer's own copy and runs without the
  // factory's lock, so it may call the factory.
  if (onTick_) onTick_(ticks_);
  return interval();
}

ScriptedStageFactory::ScriptedStageFactory(std::shared_ptr<FakeClock> clock)
    : clock_(std::move(clock)) {}

std::shared_ptr<BaseStage> ScriptedStageFactory::createStage(
    const std::shared_ptr<IStageHost>& suite, const StageRequest& request) {
  std::lock_guard<std::mutex> guard(mutex_);
  const StageType type = request.config.type;
  // Throwing wins when a type is marked both ways. Neither outcome adds an entry to stages_.
  if (throwing_.count(type)) throw std::runtime_error("no stage object today");
  if (noClass_.count(type)) return nullptr;
  auto found = scripts_.find(type);
  auto stage = std::make_shared<ScriptedStage>(suite, request,
                                               found == scripts_.end() ? Script() : found->second);
  stages_.push_back(stage);
  return stage;
}

std::unique_ptr<IntervalTimer> ScriptedStageFactory::createMonitorTimer(
    std::shared_ptr<SuiteClock> clock, uint64_t intervalMicros) {
  if (!clock_) return IStageFactory::createMonitorTimer(std::move(clock), intervalMicros);
  std::lock_guard<std::mutex> guard(mutex_);
  return std::make_unique<FakeMonitorTimer>(std::move(clock), intervalMicros, clock_, tickHook_,
                                            tickLimit_);
}

std::shared_ptr<PacketLossSuiteOperation> ScriptedStageFactory::createPacketLossOperation(
    const std::shared_ptr<IMeasurementHost>& suite, const Config::PacketLoss& config,
    std::shared_ptr<ConnectionResolver> resolver) {
  {
    // Held just to read the flag; the engine's operation is built after the lock is released.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!packetLoss_) return nullptr;
  }
  return IStageFactory::createPacketLossOperation(suite, config, std::move(resolver));
}

void ScriptedStageFactory::setPacketLoss(bool enabled) {
  std::lock_guard<std::mutex> guard(mutex_);
  packetLoss_ = enabled;
}

void ScriptedStageFactory::setScript(StageType type, Script script) {
  std::lock_guard<std::mutex> guard(mutex_);
  scripts_[type] = std::move(script);
}

void ScriptedStageFactory::setNoClass(StageType type) {
  std::lock_guard<std::mutex> guard(mutex_);
  noClass_.insert(type);
}

void ScriptedStageFactory::setThrowOnCreate(StageType type) {
  std::lock_guard<std::mutex> guard(mutex_);
  throwing_.insert(type);
}

void ScriptedStageFactory::setTickHook(std::function<void(int)> hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  tickHook_ = std::move(hook);
}

void ScriptedStageFactory::setTickLimit(int limit) {
  std::lock_guard<std::mutex> guard(mutex_);
  tickLimit_ = limit;
}

void ScriptedStageFactory::clear() {
  // Types marked as throwing or not made, the tick limit and the packet-loss switch survive this
  // call. Timers already made keep their copy of the hook.
  std::lock_guard<std::mutex> guard(mutex_);
  stages_.clear();
  scripts_.clear();
  tickHook_ = nullptr;
}

std::vector<std::shared_ptr<ScriptedStage>> ScriptedStageFactory::stages() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Returns a copy, so the caller can iterate while further stages are being made.
  return stages_;
}

std::vector<std::shared_ptr<ScriptedStage>> ScriptedStageFactory::stages(StageType type) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::shared_ptr<ScriptedStage>> result;
  for (const auto& stage : stages_) {
    if (stage->type() == type) result.push_back(stage);
  }
  return result;
}

}  // namespace Quarn::Testing
