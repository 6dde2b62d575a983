/*
 * Keeps a stage's suite, calculator and configuration copy, and asks the suite for its listener
 * anew on each call, giving null without a suite.
 */
#include "engine/stages/BaseStage.h"

namespace Quarn {

BaseStage::BaseStage(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
                     std::shared_ptr<ThroughputCalculator> calculator)
    : calculator_(std::move(calculator)), suite_(std::move(suite)), config_(config) {}

std::shared_ptr<IProgressListener> BaseStage::getProgressListener() {
  return suite_ ? suite_->getProgressListener() : nullptr;
}

}  // namespace Quarn
