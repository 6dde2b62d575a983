// A stage as the kernel accelerator drives it: the module's byte counts become
// the stage's progress, its end the stage's completion, a failed poll its error.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "engine/stages/Stage.h"
#include "platform/KernelAccelerator.h"
#include "support/engine/StageHarness.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/FakeAcceleratorDevice.h"

namespace Quarn {
namespace {

using Testing::FakeAcceleratorDevice;
using Testing::StageHarness;

// The smallest concrete stage: run() does nothing because the accelerator drives the transfer and
// calls into the stage's base class.
class TransferStage : public Stage {
 public:
  explicit TransferStage(StageHarness& harness)
      : Stage(harness.host, harness.stageConfig, nullptr, harness.resolver(), harness.calculator(),
              {}, 0, 0, false) {}
  void run() override {}
  uint32_t getErrorCode() const override { return 3; }
};

class StageAcceleratorTest : public ::testing::Test {
 protected:
  // Each pause between polls moves the suite clock on by the pause.
  std::unique_ptr<KernelAccelerator> accelerate(Stage& stage) {
    // The command is a named string because both iterators must come from the same object.
    const std::string command = "DOWNLOAD 1000000\n";
    return std::make_unique<KernelAccelerator>(
        &stage, std::vector<uint8_t>(command.begin(), command.end()), 1000000, 32768, 9, device_,
        [this](uint64_t micros) { harness_.clock->advance(micros); });
  }

  Testing::ScopedCaptureLogger logger_;
  StageHarness harness_;
  // Shared with the accelerator: a test queues the poll results before runTransfer() and looks at
  // the recorded requests afterwards.
  std::shared_ptr<FakeAcceleratorDevice> device_ = std::make_shared<FakeAcceleratorDevice>();
};

TEST_F(StageAcceleratorTest, CountsBecomeProgressAndTheEndCompletesTheStage) {
  harness_.stageConfig.transferFlags = kTransferTrunc | kTransferSchedRt;
  TransferStage stage(harness_);
  device_->queueCount(1000);
  device_->queueCount(2000);
  device_->queueCount(3000);
  // The cancel arrives from inside a read, while the transfer runs. It must neither lose a count,
  // as the three progress reports show, nor turn the completion into a failure.
  device_->onRead([&stage](size_t n) {
    if (n == 2) stage.cancel();
  });

  EXPECT_TRUE(accelerate(stage)->runTransfer());

  auto progress = harness_.listener->progress();
  ASSERT_EQ(progress.size(), 3u);
  // The calculator's first report starts its clock; every later count adds up.
  EXPECT_EQ(progress[1].bytes - progress[0].bytes, 2000u);
  EXPECT_EQ(progress[2].bytes - progress[1].bytes, 3000u);
  EXPECT_EQ(harness_.listener->completions().size(), 1u);
  EXPECT_TRUE(harness_.listener->failures().empty());
  auto requests = device_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request, KernelAccelerator::kStartDownload);
  // The two transfer flags set above leave the socket flags at 0, while the request carries a
  // priority and a policy.
  EXPECT_EQ(requests[0].socketFlags, 0u);
  EXPECT_EQ(requests[0].priority, 5u);
  EXPECT_EQ(requests[0].policy, 2);
}

TEST_F(StageAcceleratorTest, FailedPollFailsTheStage) {
  TransferStage stage(harness_);
  device_->queueReadResult(-1, EIO);

  // True means that the accelerator took the stage on, not that the transfer succeeded. The
  // failure reaches the listener instead.
  EXPECT_TRUE(accelerate(stage)->runTransfer());

  auto failures = harness_.listener->failures();
  ASSERT_EQ(failures.size(), 1u);
  // The poll error keeps its own code 25 and isn't replaced by the 3 from getErrorCode().
  EXPECT_EQ(failures[0].code(), 25u);
  EXPECT_EQ(failures[0].message(), "read failed");
  EXPECT_TRUE(harness_.listener->completions().empty());
}

TEST_F(StageAcceleratorTest, OnlyDownloadAndUploadStagesAreAccelerated) {
  for (StageType type : {StageType::Latency, StageType::Upload}) {
    StageHarness harness(type);
    TransferStage stage(harness);
    // Cancelled beforehand, so the accepted upload ends without any queued count. The latency
    // stage is refused before a request reaches the device, which is why just one request is
    // recorded below.
    stage.cancel();
    bool accepted = accelerate(stage)->runTransfer();
    EXPECT_EQ(accepted, type == StageType::Upload);
  }
  EXPECT_TRUE(logger_->contains("Invalid kernel acceleration stage type."));
  auto requests = device_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request, KernelAccelerator::kStartUpload);
}

}  // namespace
}  // namespace Quarn
