// The download and upload stages handing their transfer to the kernel
// accelerator, with the userspace stand-in for the module moving the data on
// the stage's real connection to the test server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/stages/StageDownloadTCP.h"
#include "engine/stages/StageUploadTCP.h"
#include "platform/KernelAccelerator.h"
#include "platform/posix/SocketFactory.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"
#include "support/engine/TransferStageSupport.h"
#include "support/platform/FakeAcceleratorDevice.h"
#include "support/platform/TestServer.h"

namespace Quarn {
namespace {

using Testing::FakeAcceleratorDevice;
using Testing::TestServer;

// A suite stand-in whose accelerator is the stand-in module.
class AcceleratedHost : public Testing::PayloadHost {
 public:
  // The clock and threads passed in are the fixture's own, so the stage and the calculator that
  // run() builds share one time base. The suite configuration is a default one; run() passes the
  // server and stage settings separately.
  AcceleratedHost(std::shared_ptr<IThreadFactory> threads, std::shared_ptr<SuiteClock> clock,
                  std::shared_ptr<FakeAcceleratorDevice> device)
      : PayloadHost(std::move(threads), std::move(clock), Config::Suite()),
        device_(std::move(device)) {
    // This is the host's switch for the accelerator. A stage has a switch of its own, enableKmod,
    // and the last test turns off only that one.
    setKernelAccelerator(true);
  }

  // IStageHost
  std::shared_ptr<IAcceleratorDevice> getAcceleratorDevice() override { return device_; }

 private:
  // The fixture holds the same object, so a test can read the requests that the stage made through
  // this host.
  const std::shared_ptr<FakeAcceleratorDevice> device_;
};

// Counts the lines that begin with the prefix. A line shorter than the prefix simply compares
// unequal, because compare() cuts its length to what the line has.
size_t countPrefixed(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& line : lines) n += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return n;
}

// Each test calls run() once and then reads the listener, the device and the server for what
// happened.
class AcceleratedTransferIntegrationTest : public ::testing::Test {
 protected:
  // Runs one connection of a one-second stage of `type` on this thread, its
  // commands enciphered.
  void run(StageType type, bool enableKmod = true) {
    // Kept in a member and not in a local, because the tests read the server's commands and log
    // after run() has returned.
    server_ = std::make_unique<TestServer>();
    // A failed ASSERT leaves only this helper. The tests therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE, or they would go on with a server that never started.
    ASSERT_TRUE(server_->running()) << server_->error();
    host_->configureCipher(true, 0);
    host_->setListener(listener_);
    Config::Server record;
    record.id = 1;
    record.host = "127.0.0.1";
    record.port = server_->port();
    record.addressMode = 0;
    Config::Stage stage(type);
    stage.minTestDurationSeconds = 0;
    stage.testDurationSeconds = 1;
    // This size is what the tests look for again, both as transferSize in the request to the
    // module and as the number in the DOWNLOAD and UPLOAD commands.
    stage.packetSizeBytes = 1000000;
    stage.enableKmod = enableKmod;

    auto cache = std::make_shared<ResolverCache>(threads_, sockets_);
    // With a single record to choose from, the connection can only go to the server started above.
    auto strategy = std::make_shared<RoundRobinConnectionStrategy>(
        std::vector<Config::Server>{record}, threads_->createLock(), 1, 0);
    auto resolver = std::make_shared<ConnectionResolver>(cache, host_->getSuiteConfig(), stage,
                                                         sockets_, strategy);
    auto calculator = Testing::CountingCalculator::forStage(threads_, suiteClock_, stage);
    calculator->addBytes(0);
    std::shared_ptr<Stage> body;
    // Both stages get the same arguments. The progress listener is left empty, so reports reach
    // listener_ through the host, where it was set above.
    if (type == StageType::Download) {
      body = std::make_shared<StageDownloadTCP>(host_, stage, nullptr, resolver, calculator,
                                                std::weak_ptr<IProgressListener>(), 0, 0);
    } else {
      body = std::make_shared<StageUploadTCP>(host_, stage, nullptr, resolver, calculator,
                                              std::weak_ptr<IProgressListener>(), 0, 0);
    }
    body->run();
  }

  // Joins each failure's message with that of its direct cause, for the text printed when an
  // expectation fails. Deeper causes are left out.
  std::string failureText() {
    std::string text;
    for (const auto& failure : listener_->failures()) {
      text += failure.message() + (failure.cause() ? failure.cause()->message() : "") + "; ";
    }
    return text;
  }

  // Order matters from here on: members are initialized as declared, and device_ and host_ are
  // built from threads_, suiteClock_ and each other.
  std::shared_ptr<IThreadFactory> threads_ = std::make_shared<Posix::ThreadFactory>();
  std::shared_ptr<SuiteClock> suiteClock_ =
      std::make_shared<SuiteClock>(SuiteClock::kMonotonic, std::make_shared<Posix::SystemClock>());
  std::shared_ptr<ISocketFactory> sockets_ = std::make_shared<Posix::SocketFactory>();
  std::shared_ptr<FakeAcceleratorDevice> device_ =
      std::make_shared<FakeAcceleratorDevice>(threads_);
  std::shared_ptr<AcceleratedHost> host_ =
      std::make_shared<AcceleratedHost>(threads_, suiteClock_, device_);
  std::shared_ptr<Testing::RecordingListener> listener_ =
      std::make_shared<Testing::RecordingListener>();
  // Null until run() starts the server.
  std::unique_ptr<TestServer> server_;
};

TEST_F(AcceleratedTransferIntegrationTest, DownloadStageHandsItsTransferToTheModule) {
  ASSERT_NO_FATAL_FAILURE(run(StageType::Download));

  EXPECT_TRUE(listener_->failures().empty()) << failureText();
  // Asserted rather than expected, since the next line indexes the first completion.
  ASSERT_EQ(listener_->completions().size(), 1u);
  EXPECT_GT(listener_->completions()[0].bytes, 0u);
  EXPECT_FALSE(listener_->progress().empty());
  auto requests = device_->requests();
  // One connection makes one start request, however many blocks the module then moves.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request, KernelAccelerator::kStartDownload);
  EXPECT_EQ(requests[0].transferSize, 1000000u);
  EXPECT_EQ(requests[0].bufferSize, StageDownloadTCP::kDefaultBufferSize);
  // The download's default flags: trunc, which the module ignores, and real-time scheduling.
  EXPECT_EQ(requests[0].socketFlags, 0u);
  EXPECT_EQ(requests[0].priority, 5u);
  EXPECT_EQ(device_->transferError(), "");
  // The device must be closed again by the time the stage has ended.
  EXPECT_FALSE(device_->isOpen());
  // The enciphered command went out through the module and the server read it.
  EXPECT_TRUE(server_->waitForLog("mode", "aes", Testing::kEventWaitMillis));
  // At least two commands show that the module asks again after a block of 1000000 bytes. The
  // exact number depends on how fast the machine is, so only a lower bound holds.
  EXPECT_GE(countPrefixed(server_->commands(), "DOWNLOAD 1000000"), 2u);
}

TEST_F(AcceleratedTransferIntegrationTest, UploadStageHandsItsTransferToTheModule) {
  ASSERT_NO_FATAL_FAILURE(run(StageType::Upload));

  EXPECT_TRUE(listener_->failures().empty()) << failureText();
  ASSERT_EQ(listener_->completions().size(), 1u);
  EXPECT_GT(listener_->completions()[0].bytes, 0u);
  auto requests = device_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request, KernelAccelerator::kStartUpload);
  EXPECT_EQ(requests[0].transferSize, 1000000u);
  EXPECT_EQ(device_->transferError(), "");
  // The prefix ends with the space after 1000, so whatever follows on the command line is not
  // checked.
  EXPECT_GE(countPrefixed(server_->commands(), "UPLOAD 1000000 1000 "), 1u);
}

// The host still offers the accelerator here. A completion with no open of the device shows that
// the stage's own switch is enough to keep the transfer on the socket.
TEST_F(AcceleratedTransferIntegrationTest, StageThatForbidsTheModuleUsesItsSocket) {
  ASSERT_NO_FATAL_FAILURE(run(StageType::Download, false));

  EXPECT_TRUE(listener_->failures().empty()) << failureText();
  EXPECT_EQ(listener_->completions().size(), 1u);
  EXPECT_EQ(device_->openCount(), 0u);
}

}  // namespace
}  // namespace Quarn
