/*
 * Tests the accelerator that hands a transfer to a kernel module, using a fake device and a fake
 * stage. The path under test is fixed: check the arguments, open the device and compare its level,
 * start the request, then alternate pauses and reads until the stage stops or a read fails. A
 * false return from runTransfer() means nothing was started and the stage saw no event, so the
 * caller can fall back; true means the stage got its "complete" or "error". The request record is
 * also checked byte by byte, because its layout is shared with the module.
 */
#include "platform/KernelAccelerator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "platform/posix/AcceleratorDeviceApi.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/FakeAcceleratedStage.h"
#include "support/platform/FakeAcceleratorDevice.h"

namespace Quarn {
namespace {

using Testing::FakeAcceleratedStage;
using Testing::FakeAcceleratorDevice;

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Puts a field back together from its bytes, lowest first: 00 80 00 00 gives 0x8000. The cast
// comes before the shift because a byte promoted to int could not be shifted by 32 or more; width
// may be at most 8.
uint64_t little(const KernelAccelerator::Request& record, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(record[offset + i]) << (8 * i);
  return value;
}

TEST(KernelAcceleratorRequestTest, FieldsSitAtTheirOffsetsLittleEndian) {
  std::vector<uint8_t> command = bytesOf("DOWNLOAD 1000000\n");
  // The arguments use a different value in every byte where they can, so a swapped or shifted byte
  // shows up in the comparison below.
  KernelAccelerator::Request record = KernelAccelerator::buildRequest(
      command, 0x0102030405060708ull, kTransferWaitAll, 0x0000000000008000ull, 0x11223344);

  ASSERT_EQ(record.size(), 304u);
  EXPECT_EQ(std::string(record.begin(), record.begin() + 17), "DOWNLOAD 1000000\n");
  // Each multi-byte field lowest byte first, whatever the host's order.
  std::vector<std::pair<size_t, std::vector<uint8_t>>> fields = {
      {256, {17, 0, 0, 0, 0, 0, 0, 0}}, {264, {8, 7, 6, 5, 4, 3, 2, 1}},
      {272, {0x00, 0x01, 0, 0}},        {280, {0x00, 0x80, 0, 0, 0, 0, 0, 0}},
      {288, {0x44, 0x33, 0x22, 0x11}},  {292, {0, 0, 0, 0}},
      {296, {0xff, 0xff, 0xff, 0xff}},
  };
  // Marks the bytes some field accounts for. What remains must be zero: the unused command bytes
  // 17 to 255 and the gaps at 276 to 279 and 300 to 303, so nothing left over in memory reaches
  // the module.
  std::vector<bool> set(304, false);
  for (size_t i = 0; i < 17; ++i) set[i] = true;
  for (const auto& [offset, expected] : fields) {
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(record[offset + i], expected[i]) << "offset " << offset + i;
      set[offset + i] = true;
    }
  }
  for (size_t i = 0; i < record.size(); ++i) {
    if (!set[i]) {
      EXPECT_EQ(record[i], 0) << "offset " << i;
    }
  }
}

// "More" wins over "wait all" instead of being combined with it. Without the scheduling flag the
// priority is 0 and the policy -1, and those two always change together.
TEST(KernelAcceleratorRequestTest, TransferFlagsChooseSocketFlagsAndScheduling) {
  struct Case {
    uint8_t flags;
    uint32_t socketFlags;
    uint32_t priority;
    int32_t policy;
  };
  const Case cases[] = {
      {kTransferWaitAll | kTransferMsgMore | kTransferSchedRt, 0x8000, 5, 2},
      {0, 0, 0, -1},
      {kTransferWaitAll, 0x100, 0, -1},
      {kTransferMsgMore, 0x8000, 0, -1},
      {kTransferWaitAll | kTransferMsgMore, 0x8000, 0, -1},  // "more" stands alone
      {kTransferSchedRt, 0, 5, 2},
      {kTransferTrunc | kTransferNoDelay, 0, 0, -1},  // the module knows neither
  };
  for (const Case& c : cases) {
    // The cast makes the trace print a number; a uint8_t would be printed as a character.
    SCOPED_TRACE(static_cast<int>(c.flags));
    KernelAccelerator::Request record =
        KernelAccelerator::buildRequest(bytesOf("UPLOAD 1\n"), 1, c.flags, 1480, 5);
    EXPECT_EQ(little(record, 272, 4), c.socketFlags);
    EXPECT_EQ(little(record, 292, 4), c.priority);
    // The field comes back as 4294967295 when the policy is -1, so it is narrowed to a signed
    // 32-bit value before comparing.
    EXPECT_EQ(static_cast<int32_t>(little(record, 296, 4)), c.policy);
  }
}

TEST(KernelAcceleratorDeviceTest, AbsentDeviceIsSilentAndTheStageFallsBack) {
  // This test uses the real device API, so its result would depend on the machine if the device
  // node existed.
  if (::access(KernelAccelerator::kDevicePath, F_OK) == 0) {
    GTEST_SKIP() << "this machine has the accelerator device";
  }
  Testing::ScopedCaptureLogger logger;
  auto device = std::make_shared<Posix::AcceleratorDeviceApi>();
  EXPECT_EQ(KernelAccelerator::openDevice(*device), -1);

  FakeAcceleratedStage stage;
  // No sleeper is passed, as a transfer that is refused at opening never gets to a pause.
  KernelAccelerator accelerator(&stage, bytesOf("DOWNLOAD 10\n"), 10, 32768, 3, device, nullptr);
  EXPECT_FALSE(accelerator.runTransfer());
  EXPECT_TRUE(stage.events().empty());
  EXPECT_TRUE(logger->lines().empty());
}

// A null device is treated like an absent one: a quiet false, with no warning, since lacking the
// module is an ordinary situation.
TEST(KernelAcceleratorDeviceTest, WithoutADeviceTheStageFallsBackSilently) {
  Testing::ScopedCaptureLogger logger;
  FakeAcceleratedStage stage;
  KernelAccelerator accelerator(&stage, bytesOf("DOWNLOAD 10\n"), 10, 32768, 3, nullptr, nullptr);
  EXPECT_FALSE(accelerator.runTransfer());
  EXPECT_TRUE(stage.events().empty());
  EXPECT_TRUE(logger->lines().empty());
}

// The level must match exactly, so 103 is refused just as 101 is. A descriptor that was opened but
// then refused has to be closed before -1 is returned, while a failed open leaves nothing to close
// and logs nothing.
TEST(KernelAcceleratorDeviceTest, OpenChecksTheModuleLevel) {
  struct Case {
    const char* name;
    int openResult;
    int openError;
    int level;
    int levelError;
    int expected;
    const char* log;  // nullptr: nothing logged
    bool closed;
  };
  const Case cases[] = {
      {"present", 57, 0, 102, 0, 57, nullptr, false},
      {"absent", -1, ENOENT, 102, 0, -1, nullptr, false},
      {"not allowed", -1, EACCES, 102, 0, -1, nullptr, false},
      // Descriptor 0 means "not open" everywhere; it is closed rather than leaked.
      {"descriptor 0", 0, 0, 102, 0, -1, nullptr, true},
      {"older module", 57, 0, 101, 0, -1, "Kernel module version 101, expected 102.", true},
      {"newer module", 57, 0, 103, 0, -1, "Kernel module version 103, expected 102.", true},
      {"query fails", 57, 0, -1, EPERM, -1,
       "Failed to query kernel module api level (-1): Operation not permitted", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::ScopedCaptureLogger logger;
    FakeAcceleratorDevice device;
    device.setOpenResult(c.openResult, c.openError);
    device.setApiLevel(c.level, c.levelError);

    EXPECT_EQ(KernelAccelerator::openDevice(device), c.expected);
    EXPECT_EQ(device.openedPath(), "/dev/tachymark");
    EXPECT_EQ(device.openedFlags(), O_RDONLY);
    EXPECT_EQ(device.closeCount(), c.closed ? 1u : 0u);
    EXPECT_EQ(device.isOpen(), c.expected > 0);
    auto lines = logger->lines();
    if (c.log == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, LogWarning);
      EXPECT_EQ(lines[0].message, c.log);
    }
    // An accepted descriptor is left open by openDevice() and belongs to the caller, which is the
    // test here.
    if (c.expected > 0) device.close(c.expected);
  }
}

// An accelerator over the fake module whose pauses are only counted.
class KernelAcceleratorTest : public ::testing::Test {
 protected:
  // Pauses are counted; `pause` also runs in each when given.
  std::unique_ptr<KernelAccelerator> make(
      uint32_t type = kAcceleratedDownload,
      std::vector<uint8_t> command = bytesOf("DOWNLOAD 1000000\n"), int32_t socketFd = 9,
      KernelAccelerator::Sleeper pause = nullptr) {
    // Replaces the stage of any earlier make(), and accelerators hold only a raw pointer to it.
    // One from a previous call must not be run again after this.
    stage_ = std::make_unique<FakeAcceleratedStage>(type);
    return std::make_unique<KernelAccelerator>(stage_.get(), std::move(command), 1000000, 32768,
                                               socketFd, device_, [this, pause](uint64_t micros) {
                                                 // Records the requested pause and returns at once,
                                                 // so a test can check the polling interval without
                                                 // waiting for it.
                                                 sleeps_.push_back(micros);
                                                 // A loop that never ends fails the test instead of
                                                 // hanging it.
                                                 if (sleeps_.size() >= 1000) {
                                                   ADD_FAILURE() << "still polling";
                                                   stage_->stop();
                                                 }
                                                 // Runs last, so whatever it does to errno is still
                                                 // in place when the accelerator resumes.
                                                 if (pause) pause(micros);
                                               });
  }

  // Stops the stage when read number `index` starts, before it is answered.
  void stopAtRead(size_t index) {
    // The callback looks stage_ up when the read happens, so this may be called before make() has
    // created the stage. It is tied to the current device_, however, and must be set again if that
    // is replaced.
    device_->onRead([this, index](size_t n) {
      if (n == index) stage_->stop();
    });
  }

  Testing::ScopedCaptureLogger logger_;
  std::shared_ptr<FakeAcceleratorDevice> device_ = std::make_shared<FakeAcceleratorDevice>();
  std::unique_ptr<FakeAcceleratedStage> stage_;
  std::vector<uint64_t> sleeps_;
};

// These checks come before the device is touched. Each one logs its own warning, unlike a missing
// device, because they point to a wrong call rather than to a missing module.
TEST_F(KernelAcceleratorTest, RefusalsBeforeTheDeviceIsOpened) {
  struct Case {
    const char* name;
    uint32_t type;
    size_t commandSize;
    int32_t socketFd;
    const char* log;
  };
  const Case cases[] = {
      {"latency stage", 2, 10, 9, "Invalid kernel acceleration stage type."},
      {"no stage type", 0, 10, 9, "Invalid kernel acceleration stage type."},
      {"descriptor 0", kAcceleratedDownload, 10, 0, "Missing socket file descriptor."},
      {"descriptor -1", kAcceleratedUpload, 10, -1, "Missing socket file descriptor."},
      {"257-byte command", kAcceleratedDownload, 257, 9, "Command too large."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh logger for each case keeps the count at one line; the fixture's logger would gather
    // the lines of all cases.
    Testing::ScopedCaptureLogger logger;
    auto accelerator = make(c.type, std::vector<uint8_t>(c.commandSize, 'D'), c.socketFd);
    EXPECT_FALSE(accelerator->runTransfer());
    auto lines = logger->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogWarning);
    EXPECT_EQ(lines[0].message, c.log);
    EXPECT_TRUE(stage_->events().empty());
  }
  // The device is shared by all the cases, so this one check covers every refusal.
  EXPECT_EQ(device_->openCount(), 0u);
}

TEST_F(KernelAcceleratorTest, StartsEachDirectionWithItsRequest) {
  struct Case {
    uint32_t type;
    unsigned long request;
  };
  for (const Case& c :
       {Case{kAcceleratedDownload, 0xC004DD0Aul}, Case{kAcceleratedUpload, 0xC004DD14ul}}) {
    // A new device for each direction starts with empty ioctl and request lists, which the exact
    // comparisons below need. It has to be in place before stopAtRead() and make() use it.
    device_ = std::make_shared<FakeAcceleratorDevice>();
    stopAtRead(0);
    std::string text =
        c.type == kAcceleratedDownload ? "DOWNLOAD 1000000\n" : "UPLOAD 1000000 15000 16\n";
    auto accelerator = make(c.type, bytesOf(text));
    // Set after the accelerator was built and still found in the request, so the flags are read
    // when the transfer runs.
    stage_->setTransferFlags(kTransferSchedRt | kTransferMsgMore);
    EXPECT_TRUE(accelerator->runTransfer());

    // The level query comes first and the start second; the start code is the only thing that
    // tells the module the direction.
    EXPECT_EQ(device_->ioctls(), (std::vector<unsigned long>{0xC004DD02ul, c.request}));
    EXPECT_TRUE(device_->refusals().empty());
    auto requests = device_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, bytesOf(text));
    EXPECT_EQ(requests[0].commandLength, text.size());
    EXPECT_EQ(requests[0].transferSize, 1000000u);
    EXPECT_EQ(requests[0].bufferSize, 32768u);
    EXPECT_EQ(requests[0].socketFd, 9);
    EXPECT_EQ(requests[0].socketFlags, 0x8000u);
    EXPECT_EQ(requests[0].priority, 5u);
    EXPECT_EQ(requests[0].policy, 2);
    EXPECT_FALSE(device_->isOpen());
  }
}

// 256 bytes fill the command field completely and leave no room for a terminator, so the stored
// length is what marks the end.
TEST_F(KernelAcceleratorTest, CommandOf256BytesIsAccepted) {
  stopAtRead(0);
  auto accelerator = make(kAcceleratedDownload, std::vector<uint8_t>(256, 'D'));
  EXPECT_TRUE(accelerator->runTransfer());
  auto requests = device_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].commandLength, 256u);
  EXPECT_EQ(requests[0].command, std::vector<uint8_t>(256, 'D'));
}

TEST_F(KernelAcceleratorTest, ModuleOfAnotherLevelIsRefusedAndClosed) {
  device_->setApiLevel(101);
  auto accelerator = make();
  EXPECT_FALSE(accelerator->runTransfer());
  // The level query is the only ioctl, so no request is sent to a module whose record layout may
  // differ.
  EXPECT_EQ(device_->ioctls(), std::vector<unsigned long>{0xC004DD02ul});
  EXPECT_EQ(device_->closeCount(), 1u);
  EXPECT_FALSE(device_->isOpen());
  EXPECT_TRUE(logger_->contains("Kernel module version 101, expected 102."));
  EXPECT_TRUE(stage_->events().empty());
}

TEST_F(KernelAcceleratorTest, RefusedRequestClosesTheDevice) {
  device_->failStarts(EINVAL);
  auto accelerator = make();
  EXPECT_FALSE(accelerator->runTransfer());
  EXPECT_EQ(device_->closeCount(), 1u);
  EXPECT_FALSE(device_->isOpen());
  auto lines = logger_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogWarning);
  // The number after the colon is the errno, EINVAL being 22; the one in brackets is the result of
  // the call.
  EXPECT_EQ(lines[0].message, "Kernel module ioctl failed (-1): 22");
  EXPECT_TRUE(stage_->events().empty());
  EXPECT_EQ(device_->readCount(), 0u);
}

TEST_F(KernelAcceleratorTest, PollsCountsIntoProgressUntilTheStageStops) {
  device_->queueCount(1000);
  // Cut to 32 bits this count would be 0, and the total would come to 1500 instead of 4294968796.
  device_->queueCount(0x100000000ull);  // more than 32 bits
  device_->queueCount(500);
  stopAtRead(2);  // the read that is under way when the stage stops still counts
  auto accelerator = make();
  EXPECT_TRUE(accelerator->runTransfer());

  EXPECT_EQ(stage_->bytes(), 1000 + 0x100000000ull + 500);
  EXPECT_EQ(stage_->events(),
            (std::vector<std::string>{"progress", "progress", "progress", "complete"}));
  EXPECT_FALSE(stage_->forcedProgress());
  // Three reads and three pauses of 100 ms: the pause comes before each read, and none follows the
  // last one.
  EXPECT_EQ(sleeps_, (std::vector<uint64_t>(3, 100000)));
  EXPECT_EQ(device_->closeCount(), 1u);
  EXPECT_FALSE(device_->isOpen());
  EXPECT_TRUE(logger_->lines().empty());
}

// The stop is checked before the first pause, so the loop body never runs. The request has already
// been sent by then, which is why the stage is completed and the result is true.
TEST_F(KernelAcceleratorTest, StageStoppedBeforeTheFirstPollCompletesWithoutProgress) {
  auto accelerator = make();
  // make() creates the stage, so it can only be stopped after that call.
  stage_->stop();
  EXPECT_TRUE(accelerator->runTransfer());
  EXPECT_EQ(device_->requests().size(), 1u);
  EXPECT_EQ(stage_->events(), std::vector<std::string>{"complete"});
  EXPECT_EQ(device_->readCount(), 0u);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_FALSE(device_->isOpen());
}

// Reads that succeeded before the failure stay counted: the 4096 bytes remain in the stage. The
// outer error carries the result of the read and its cause carries the errno.
TEST_F(KernelAcceleratorTest, FailedPollWhileRunningIsErrorWithItsCause) {
  device_->queueCount(4096);
  device_->queueReadResult(-1, EIO);
  auto accelerator = make();
  EXPECT_TRUE(accelerator->runTransfer());

  EXPECT_EQ(stage_->events(), (std::vector<std::string>{"progress", "error"}));
  auto errors = stage_->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code(), 25u);
  EXPECT_EQ(errors[0].subCode(), 0xFFFFFFFFu);  // the read's result, -1
  EXPECT_EQ(errors[0].message(), "read failed");
  ASSERT_TRUE(errors[0].cause());
  EXPECT_EQ(*errors[0].cause(), Error(25, EIO, "Input/output error"));
  EXPECT_EQ(stage_->bytes(), 4096u);
  EXPECT_FALSE(device_->isOpen());
}

// A read of 0 bytes is an error too, but it sets no errno. The EINTR left by the pause must not be
// taken for its reason, so the cause is the "Unknown error" with code 29.
TEST_F(KernelAcceleratorTest, EmptyPollCarriesNoStaleErrno) {
  device_->queueReadResult(0);
  // The pause before the read leaves errno as an interrupted sleep would.
  auto accelerator =
      make(kAcceleratedDownload, bytesOf("DOWNLOAD 10\n"), 9, [](uint64_t) { errno = EINTR; });
  EXPECT_TRUE(accelerator->runTransfer());
  auto errors = stage_->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code(), 25u);
  EXPECT_EQ(errors[0].subCode(), 0u);
  ASSERT_TRUE(errors[0].cause());
  EXPECT_EQ(*errors[0].cause(), Error(29, "Unknown error"));
}

// Once the stage has stopped, a failing read is part of the shutdown. The stop lands while read 1
// is under way, so its EBADF gives "complete" and no warning, where a running stage would get
// "error".
TEST_F(KernelAcceleratorTest, FailedPollAfterTheStageStoppedCompletesIt) {
  device_->queueCount(100);
  device_->queueReadResult(-1, EBADF);
  stopAtRead(1);
  auto accelerator = make();
  EXPECT_TRUE(accelerator->runTransfer());
  EXPECT_EQ(stage_->events(), (std::vector<std::string>{"progress", "complete"}));
  EXPECT_TRUE(logger_->lines().empty());
}

// An accelerator serves one transfer in its lifetime. The second call is turned away before the
// device is opened, and the completed stage gets no further event.
TEST_F(KernelAcceleratorTest, SecondTransferIsRefusedEvenAfterTheFirstEnded) {
  stopAtRead(0);
  auto accelerator = make();
  ASSERT_TRUE(accelerator->runTransfer());
  EXPECT_FALSE(accelerator->runTransfer());
  EXPECT_TRUE(logger_->contains("Reusing active/previously active instance not supported."));
  EXPECT_EQ(device_->openCount(), 1u);
  EXPECT_EQ(device_->requests().size(), 1u);
  EXPECT_EQ(stage_->count("complete"), 1u);
}

}  // namespace
}  // namespace Quarn
