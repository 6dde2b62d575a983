// The TCP test's listener driving a suite of scripted stages: each next stage
// started from the completing thread, the main thread woken after the last,
// the network texts, and a stage error ending the run.
#include <gtest/gtest.h>

#include "cli/run/TCPTest.h"
#include "engine/suite/ThreadedStage.h"
#include "platform/posix/Threads.h"
#include "support/cli/RecordingEventListener.h"
#include "support/engine/SuiteHarness.h"

namespace Quarn::Tachymark::TCPTest {
namespace {

using Testing::ScriptedStage;
using Testing::SuiteHarness;

class TCPTestListenerTest : public ::testing::Test {
 protected:
  // The suite of the harness reporting to a TCP test listener.
  void start(const std::vector<Config::Stage>& stages) {
    h_.config.setStages(stages);
    h_.stages->setScript(StageType::Latency, [](ScriptedStage& s) {
      s.complete(Reading(20000, 21000, 0, 1700000000000000, 3000000, 1500, 0, Error(), 1.0));
    });
    // The clock starts, then the first count: a transfer that measured nothing would fail.
    auto transfer = [](ScriptedStage& s) {
      s.addBytes(0);
      s.addBytes(1000);
    };
    h_.stages->setScript(StageType::Download, transfer);
    h_.stages->setScript(StageType::Upload, transfer);
    listener_ = std::make_shared<ProgressListener>(
        outputter_, &result_, done_, std::make_shared<Posix::Lock>(),
        [this](int status) { exits_.push_back(status); });
    h_.suite()->setProgressListener(listener_);
    h_.suite()->startNextStage();
  }

  SuiteHarness h_;
  std::shared_ptr<Testing::RecordingEventListener> outputter_ =
      std::make_shared<Testing::RecordingEventListener>();
  std::shared_ptr<ISemaphore> done_ = std::make_shared<Posix::Semaphore>(0);
  Result::TestResult result_;
  std::vector<int> exits_;
  std::shared_ptr<ProgressListener> listener_;
};

TEST_F(TCPTestListenerTest, StagesRunInTurnAndTheLastWakesTheMainThread) {
  start({SuiteHarness::stage(StageType::Latency), SuiteHarness::stage(StageType::Download, 2, 1),
         SuiteHarness::stage(StageType::Upload, 2, 1)});
  h_.runAll();

  EXPECT_EQ(done_->value(), 1);
  EXPECT_EQ(h_.suite()->getCurrentStageIndex(), 2u);
  std::vector<std::string> stages;
  for (const std::string& event : outputter_->events()) {
    if (event.rfind("stage ", 0) == 0) stages.push_back(event);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"stage 2", "stage 3", "stage 4"}));
  EXPECT_DOUBLE_EQ(result_.latency.latencyMs, 20.0);
  EXPECT_DOUBLE_EQ(result_.latency.jitterMs, 1.5);
  EXPECT_EQ(result_.download.duration, outputter_->completed()[1].elapsed);
  EXPECT_EQ(result_.uploadClient.duration, outputter_->completed()[2].elapsed);
  EXPECT_EQ(result_.suiteStats, h_.suite()->getSuiteStats());
  EXPECT_TRUE(exits_.empty());
}

TEST_F(TCPTestListenerTest, SuiteOfOneStagePostsAfterIt) {
  start({SuiteHarness::stage(StageType::Latency)});
  EXPECT_EQ(done_->value(), 0);
  h_.runAll();
  EXPECT_EQ(done_->value(), 1);
  EXPECT_EQ(outputter_->completed().size(), 1u);
  EXPECT_TRUE(result_.suiteStats);
}

TEST_F(TCPTestListenerTest, StageErrorIsReportedAndEndsTheRunWithTwo) {
  h_.stages->setNoClass(StageType::Download);
  start({SuiteHarness::stage(StageType::Latency), SuiteHarness::stage(StageType::Download, 2, 1),
         SuiteHarness::stage(StageType::Upload, 2, 1)});
  h_.runAll();

  EXPECT_EQ(exits_, std::vector<int>{2});
  bool failed = false;
  for (const std::string& event : outputter_->events())
    failed = failed || event.rfind("failed ", 0) == 0;
  EXPECT_TRUE(failed);
  EXPECT_EQ(done_->value(), 0);  // no result for the main thread
  EXPECT_EQ(h_.suite()->getCurrentStageType(), StageType::Download);
}

TEST_F(TCPTestListenerTest, NetworkTextsGoToTheStartRecord) {
  ProgressListener listener(outputter_, &result_, done_, std::make_shared<Posix::Lock>(),
                            [this](int status) { exits_.push_back(status); });
  InterfaceInfo local{"192.0.2.10", "eth0", "02:00:00:00:00:01"};
  listener.onNetworkInfo(nullptr, "127.0.0.1", NetworkInfo(local, "198.51.100.7"));
  EXPECT_EQ(result_.start.networkInfo.getDeviceAddress(), "192.0.2.10");
  EXPECT_EQ(result_.start.networkInfo.getInterfaceName(), "eth0");
  EXPECT_EQ(result_.start.networkInfo.getMacAddress(), "02:00:00:00:00:01");
  EXPECT_EQ(result_.start.networkInfo.getExternalAddress(), "198.51.100.7");
  EXPECT_EQ(result_.config.dnsIp, "127.0.0.1");
  EXPECT_EQ(outputter_->events(), std::vector<std::string>{"started 127.0.0.1 192.0.2.10"});
}

}  // namespace
}  // namespace Quarn::Tachymark::TCPTest
