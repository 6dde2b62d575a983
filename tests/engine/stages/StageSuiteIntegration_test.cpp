// A whole suite of the engine's own latency, download and upload stages against
// the test server, in each of the three command encodings, chained from the
// listener as the runner chains them: what the readings count must be what the
// connections moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/protocol/AESEncryptor.h"
#include "engine/suite/StageFactory.h"
#include "engine/suite/Suite.h"
#include "platform/posix/AcceleratorDeviceApi.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"
#include "support/engine/ChainingListener.h"
#include "support/engine/StageHarness.h"
#include "support/engine/TransferStageSupport.h"
#include "support/platform/TestServer.h"

namespace Quarn {
namespace {

using Testing::CountingSocketFactory;
using Testing::TestServer;
using ChainingListener = Testing::ChainingListener<Testing::RecordingListener>;

const std::string kTestId = "9A0B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D";
constexpr uint64_t kPacketSize = 2000000;
constexpr uint64_t kBulk = 1000000;  // bytes only a transfer connection moves in a second

Config::Stage transferStage(StageType type) {
  Config::Stage stage(type);
  stage.threadCount = 2;
  stage.testDurationSeconds = 1;
  stage.minTestDurationSeconds = 0;
  stage.packetSizeBytes = kPacketSize;
  return stage;
}

struct ModeCase {
  std::string name;
  bool aes;
  bool rotation;
  std::string mode;  // the server's name of the encoding it adopted (its first word)
};

// Test lists and failure messages show a case by its name.
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class StageSuiteIntegration : public ::testing::TestWithParam<ModeCase> {};

TEST_P(StageSuiteIntegration, LatencyDownloadAndUploadCountWhatTheyMoved) {
  const ModeCase& c = GetParam();
  TestServer server;
  ASSERT_TRUE(server.running()) << server.error();

  Config::Server record;
  record.id = 3;
  record.host = "127.0.0.1";
  record.port = server.port();
  record.addressMode = 0;  // no probe connection beside the stages' own
  Config::Suite config(record);
  config.setTestUuid(kTestId);
  config.setCommandRotationEnabled(c.rotation);
  Config::Latency latency;
  latency.pingCount = 4;
  config.setStages({latency, transferStage(StageType::Download), transferStage(StageType::Upload)});

  auto sockets = std::make_shared<CountingSocketFactory>();
  auto clock =
      std::make_shared<SuiteClock>(SuiteClock::kMonotonic, std::make_shared<Posix::SystemClock>());
  auto suite = std::make_shared<Suite>(
      config, sockets, clock, std::make_shared<Posix::ThreadFactory>(),
      std::make_shared<DefaultStageFactory>(), std::make_shared<Posix::AcceleratorDeviceApi>());
  if (c.aes) suite->enableCommandEncryption(std::make_shared<AESEncryptor>());
  auto listener = std::make_shared<ChainingListener>();
  suite->setProgressListener(listener);
  suite->startNextStage();
  ASSERT_TRUE(listener->waitForEnd(std::chrono::seconds(60)));

  for (const Error& failure : listener->failures()) ADD_FAILURE() << failure.message();
  const std::vector<Reading> completions = listener->completions();
  ASSERT_EQ(3u, completions.size());
  EXPECT_EQ(StageType::Latency, completions[0].stageType);
  EXPECT_GT(completions[0].latency, 0);
  EXPECT_EQ(1.0, completions[0].progress);
  const Reading& download = completions[1];
  const Reading& upload = completions[2];
  EXPECT_EQ(StageType::Download, download.stageType);
  EXPECT_EQ(StageType::Upload, upload.stageType);

  // The counts are final only once every connection thread has let go of the suite.
  std::weak_ptr<Suite> weak = suite;
  suite->setProgressListener(nullptr);
  suite.reset();
  for (int i = 0; i < 500 && !weak.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(weak.expired()) << "an engine thread still holds the suite";

  // The transfer connections are those that moved bulk data; the latency stage's,
  // the packet-loss control connection and the server's upload report move little.
  uint64_t read = 0;
  uint64_t arrived = 0;
  uint64_t written = 0;
  int downloads = 0;
  int uploads = 0;
  for (const auto& socket : sockets->sockets()) {
    if (socket->bytesRead() > kBulk) {
      read += socket->bytesRead();
      arrived += socket->bytesArrived();
      ++downloads;
    }
    if (socket->bytesWritten() > kBulk) {
      written += socket->bytesWritten();
      ++uploads;
    }
  }
  EXPECT_EQ(2, downloads);
  EXPECT_EQ(2, uploads);

  // A reading counts bytes that were moved, and never more: the calculator's first
  // report only starts its clock; a download's count at the end takes in what had
  // arrived but was not read yet, as the kernel told it (loopback too drops
  // segments now and then on a loaded machine).
  EXPECT_GT(download.bytes, 0u);
  EXPECT_LE(download.bytes, arrived);
  EXPECT_GT(upload.bytes, 0u);
  EXPECT_LE(upload.bytes, written);

  // Every request the server took was for the configured size, and no connection
  // read more than it asked for.
  uint64_t requested = 0;
  uint64_t uploadPasses = 0;
  std::vector<std::string> modes;
  for (const auto& entry : server.log()) {
    if (entry.event == "mode") modes.push_back(entry.detail.substr(0, entry.detail.find(' ')));
    if (entry.event == "unknown") ADD_FAILURE() << "the server could not read: " << entry.detail;
    if (entry.event != "cmd") continue;
    if (entry.detail == "DOWNLOAD " + std::to_string(kPacketSize)) requested += kPacketSize;
    if (entry.detail.rfind("UPLOAD " + std::to_string(kPacketSize) + " 1000 ", 0) == 0) {
      ++uploadPasses;
    }
  }
  EXPECT_LE(read, requested + 2 * 200);  // the two greetings' replies
  // Every pass but each connection's last arrived whole, and the server counted
  // no byte the connections did not write.
  ASSERT_GE(uploadPasses, 2u);
  const uint64_t received = Testing::serverReceived(server, kTestId);
  EXPECT_GE(received, (uploadPasses - 2) * kPacketSize);
  EXPECT_LE(received, written);
  // The packet-loss stages always speak plain text; every other connection the
  // suite's encoding.
  EXPECT_GE(std::count(modes.begin(), modes.end(), c.mode), 5);
  for (const std::string& mode : modes) EXPECT_TRUE(mode == c.mode || mode == "plain") << mode;
  EXPECT_TRUE(server.waitForLog("close", "", Testing::kEventWaitMillis, 5));
}

INSTANTIATE_TEST_SUITE_P(Modes, StageSuiteIntegration,
                         ::testing::Values(ModeCase{"Plain", false, false, "plain"},
                                           ModeCase{"Rotated", false, true, "rotation"},
                                           ModeCase{"Aes", true, false, "aes"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace Quarn
