/*
 * Adapts a suite to the few questions progress smoothing asks, forwarding each one when it is
 * asked, so that a change of stage shows up at once.
 */
#include "engine/suite/SmoothingSource.h"

#include "engine/suite/Suite.h"

namespace Quarn {

namespace {

class SuiteView : public ISmoothingSource {
 public:
  explicit SuiteView(std::shared_ptr<Suite> suite) : suite_(std::move(suite)) {}

  // ISmoothingSource
  uint32_t currentStageIndex() override { return suite_->getCurrentStageIndex(); }
  StageType currentStageType() override { return suite_->getCurrentStageType(); }
  const Config::Suite& config() override { return suite_->getConfig(); }
  std::shared_ptr<IThreadFactory> threadFactory() override { return suite_->getThreadFactory(); }
  std::shared_ptr<SuiteClock> suiteClock() override { return suite_->getSuiteClock(); }

 private:
  // Strong, so a smoothing thread that holds the view can still query the suite.
  const std::shared_ptr<Suite> suite_;
};

}  // namespace

std::shared_ptr<ISmoothingSource> viewOfSuite(const std::shared_ptr<Suite>& source) {
  // The smoothing listener takes an empty view as the sign to pass the completion on at once.
  if (!source) return nullptr;
  return std::make_shared<SuiteView>(source);
}

}  // namespace Quarn
