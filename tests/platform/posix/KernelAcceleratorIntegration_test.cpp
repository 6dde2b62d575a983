// Download and upload handed to the accelerator, with the userspace stand-in
// for the kernel module moving the data on a real connection to the test server.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/KernelAccelerator.h"
#include "platform/NameResolver.h"
#include "platform/posix/Socket.h"
#include "platform/posix/SocketApi.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/FakeAcceleratedStage.h"
#include "support/platform/FakeAcceleratorDevice.h"
#include "support/platform/TestServer.h"

namespace Quarn {
namespace {

using Testing::FakeAcceleratedStage;
using Testing::FakeAcceleratorDevice;
using Testing::TestServer;

constexpr uint32_t kKeepSize = 4294967295u;
constexpr uint64_t kMebibyte = 1048576;

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

size_t countPrefixed(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  // A line shorter than the prefix compares as different, so it is not counted and needs no length
  // check.
  for (const auto& line : lines) n += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return n;
}

class KernelAcceleratorIntegrationTest : public ::testing::Test {
 protected:
  // A connection to a server started with `arguments`, greeted in plain text.
  void connect(std::vector<std::string> arguments = {}) {
    // The server has to run before the socket is made, as its port is known only then. The socket
    // is left open and past the greeting, which is the state in which the tests hand its
    // descriptor to the accelerator.
    server_ = std::make_unique<TestServer>(std::move(arguments));
    ASSERT_TRUE(server_->running()) << server_->error();
    socket_ = std::make_shared<Posix::Socket>(std::make_shared<Posix::SocketApi>(),
                                              ResolvedAddresses::fromNumeric({"127.0.0.1"}),
                                              server_->port(), 3, kKeepSize, kKeepSize);
    StatusResult opened = socket_->open();
    ASSERT_TRUE(opened.ok) << opened.error.message();
    ASSERT_TRUE(socket_->write(std::string("HI\n"), OnEagain::Fail).ok);
    std::vector<uint8_t> reply(4096);
    IoResult read =
        socket_->read(reply.data(), reply.size() - 1, OnEagain::Fail, TransferFlagsUse::Off);
    ASSERT_TRUE(read.ok);
    // Only the first five characters are compared; whatever follows them in the greeting is left
    // open.
    ASSERT_EQ(std::string(reply.begin(), reply.begin() + 5), "HELLO");
  }

  // Polls every 10 ms; after 10 s of polling the stage is stopped and the test fails.
  std::unique_ptr<KernelAccelerator> accelerate(FakeAcceleratedStage& stage,
                                                const std::string& command, uint64_t transferSize) {
    // The accelerator gets the stage's address and the callback holds a reference to it, so the
    // stage must outlive the accelerator. The tests ensure this by declaring the stage first.
    return std::make_unique<KernelAccelerator>(&stage, bytesOf(command), transferSize, 32768,
                                               socket_->fd(), device_, [this, &stage](uint64_t) {
                                                 Posix::sleepMicros(10000);
                                                 // 1000 polls of 10 ms make the 10 s. Testing for
                                                 // equality reports the failure once, even if a few
                                                 // more polls follow before the stop takes effect.
                                                 // The counter belongs to the fixture, so two
                                                 // accelerators in one test would share the
                                                 // allowance.
                                                 if (++polls_ == 1000) {
                                                   ADD_FAILURE() << "transfer did not finish";
                                                   stage.stop();
                                                 }
                                               });
  }

  void TearDown() override {
    // The socket is still null when connect() gave up because the server did not start.
    if (socket_) socket_->close();
  }

  // Members are destroyed in reverse order: the device and the socket go before the server, and
  // the log capture goes last.
  Testing::ScopedCaptureLogger logger_;
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<Posix::Socket> socket_;
  std::shared_ptr<FakeAcceleratorDevice> device_ =
      std::make_shared<FakeAcceleratorDevice>(std::make_shared<Posix::ThreadFactory>());
  int polls_ = 0;
};

TEST_F(KernelAcceleratorIntegrationTest, DownloadRunsThroughTheModule) {
  // An ASSERT that fails inside connect() only leaves connect(); this wrapper ends the test as
  // well, before a missing socket is used.
  ASSERT_NO_FATAL_FAILURE(connect());
  FakeAcceleratedStage stage(kAcceleratedDownload, kTransferTrunc | kTransferSchedRt);
  // Eight whole replies of 1 MiB are needed to reach the stop. With one more request queued ahead,
  // the server's log must show 8 + 1 = 9 commands.
  stage.stopAfterBytes(8 * kMebibyte);
  auto accelerator = accelerate(stage, "DOWNLOAD 1048576\n", kMebibyte);

  EXPECT_TRUE(accelerator->runTransfer());
  // A lower bound only, since the stage sees totals at polls and the data may have run past the
  // mark by then.
  EXPECT_GE(stage.bytes(), 8 * kMebibyte);
  // Bytes moved after the last poll are never reported.
  EXPECT_LE(stage.bytes(), device_->bytesMoved());
  EXPECT_EQ(stage.count("complete"), 1u);
  EXPECT_EQ(stage.count("error"), 0u);
  EXPECT_EQ(device_->transferError(), "");
  EXPECT_FALSE(device_->isOpen());
  // One request stays queued ahead of the one being received.
  EXPECT_TRUE(server_->waitForLog("cmd", "DOWNLOAD 1048576", Testing::kEventWaitMillis, 9));
  EXPECT_TRUE(logger_->lines().empty());
}

TEST_F(KernelAcceleratorIntegrationTest, UploadRunsThroughTheModule) {
  ASSERT_NO_FATAL_FAILURE(connect());
  FakeAcceleratedStage stage(kAcceleratedUpload, kTransferMsgMore);
  // 3 MiB is 3,145,728 bytes, more than three uploads of 1,000,000, so at least three
  // announcements must reach the server before the stop.
  stage.stopAfterBytes(3 * kMebibyte);
  const std::string command = "UPLOAD 1000000 15000 16\n";
  // The size passed here has to equal the amount named in the command, as the server expects
  // exactly that many bytes for each announcement.
  auto accelerator = accelerate(stage, command, 1000000);

  EXPECT_TRUE(accelerator->runTransfer());
  EXPECT_GE(stage.bytes(), 3 * kMebibyte);
  EXPECT_EQ(stage.count("complete"), 1u);
  EXPECT_EQ(stage.count("error"), 0u);
  EXPECT_EQ(device_->transferError(), "");
  // Each announced amount was sent whole and acknowledged before the next.
  EXPECT_GE(countPrefixed(server_->commands(), "UPLOAD 1000000 15000 16"), 3u);
  auto requests = device_->requests();
  // The repeated uploads run inside a single request to the device; they are not handed over one
  // by one. Its socket flags must hold this one value and nothing else.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].socketFlags, 0x8000u);
}

TEST_F(KernelAcceleratorIntegrationTest, ServerRefusalBecomesTheStagesError) {
  ASSERT_NO_FATAL_FAILURE(connect({"--error", "DOWNLOAD"}));
  FakeAcceleratedStage stage(kAcceleratedDownload);
  auto accelerator = accelerate(stage, "DOWNLOAD 1048576\n", kMebibyte);

  // True even though the server refused: the return value does not tell whether the transfer
  // succeeded. The failure is reported through the stage instead.
  EXPECT_TRUE(accelerator->runTransfer());
  EXPECT_EQ(device_->transferError(), "download answered ERROR");
  auto errors = stage.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code(), 25u);
  EXPECT_EQ(errors[0].message(), "read failed");
  // The outer error names the failed operation, and the system's errno sits one level down in its
  // cause. The ASSERT guards the access that follows.
  ASSERT_TRUE(errors[0].cause());
  EXPECT_EQ(errors[0].cause()->subCode(), static_cast<uint32_t>(EIO));
  // A transfer ends in either an error or a completion, not both.
  EXPECT_EQ(stage.count("complete"), 0u);
}

}  // namespace
}  // namespace Quarn
