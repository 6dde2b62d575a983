// How final stage readings go into the test result: the latency, download and
// upload records, the side that measured the upload, and the packet counters in
// their 16-bit fields.
#include <limits>

#include <gtest/gtest.h>

#include "cli/report/TestResult.h"

namespace Quarn::Result {
namespace {

// The values fit each other: 10000000 microseconds at the given bandwidth make ten times that many
// bytes. Counters and server side stay unset, so each test adds just what it checks.
Reading transfer(StageType type, int64_t bandwidth) {
  Reading reading;
  reading.stageType = type;
  reading.progress = 1.0;
  reading.bandwidth = bandwidth;
  reading.bytes = static_cast<uint64_t>(bandwidth) * 10;
  reading.elapsed = 10000000;
  reading.startWallTime = 1700000000000000;
  reading.connectionCount = 4;
  reading.samples.push_back(ThroughputSample{100000, 5, 1000, 10000});
  return reading;
}

TEST(TestResultStagesTest, PacketCountersFitTheirFieldsWithoutWrapping) {
  // The value 0xffff is kept for "not available", which is what negative counts become, so real
  // counts stop at 65534. Plain narrowing would turn 65536 into 0 and 131071 into 0xffff, making a
  // huge count look like none or like a missing one.
  const std::pair<int32_t, uint16_t> cases[] = {
      {-1, 0xffff},
      {std::numeric_limits<int32_t>::min(), 0xffff},
      {0, 0},
      {1, 1},
      {65534, 65534},
      {65535, 65534},
      {65536, 65534},
      {131071, 65534},
      {std::numeric_limits<int32_t>::max(), 65534},
  };
  for (const auto& c : cases) EXPECT_EQ(packetCountField(c.first), c.second) << c.first;
}

TEST(TestResultStagesTest, LatencyRecord) {
  TestResult result;
  // Latency 12345 and jitter 678 are microseconds and become 12.345 and 0.678 ms in the record,
  // while the duration of 2500000 stays in microseconds.
  Reading latency(12345, 11000, 5, 1700000000000000, 2500000, 678, 0, Error(), 1.0);
  recordStageResult(result, latency);
  EXPECT_DOUBLE_EQ(result.latency.latencyMs, 12.345);
  EXPECT_DOUBLE_EQ(result.latency.jitterMs, 0.678);
  EXPECT_EQ(result.latency.duration, 2500000);
  EXPECT_EQ(result.latency.startTime, "2023-11-14T22:13:20Z");
  // The start plus 2.5 seconds is 22:13:22.5, and the half second is cut off.
  EXPECT_EQ(result.latency.finishTime, "2023-11-14T22:13:22Z");
  EXPECT_FALSE(result.packetLoss.isLossAvailable());  // latency gives no packet counts
}

TEST(TestResultStagesTest, DownloadRecordWithPacketLoss) {
  TestResult result;
  Reading download = transfer(StageType::Download, 12500000);
  // 10 of 1000 packets are missing, which gives the 1.0 percent below. The two duplicates are
  // recorded but do not change the loss.
  download.packetsSent = 1000;
  download.packetsReceived = 990;
  download.packetsMaxId = 999;
  download.packetsDuplicated = 2;
  // The snapshot has a bandwidth different from the reading's, so the test can tell that both
  // arrive in the record without being mixed up.
  download.snapshot.set = true;
  download.snapshot.bandwidth = 12000000;
  recordStageResult(result, download);

  EXPECT_EQ(result.download.speed, 12500000);
  // 12500000 bytes per second over the helper's ten seconds.
  EXPECT_EQ(result.download.bytes, 125000000);
  EXPECT_EQ(result.download.duration, 10000000);
  EXPECT_EQ(result.download.connectionCount, 4);
  EXPECT_EQ(result.download.samples.size(), 1u);
  EXPECT_TRUE(result.download.snapshot.set);
  EXPECT_EQ(result.download.snapshot.bandwidth, 12000000);
  EXPECT_EQ(result.packetLoss.sent, 1000);
  EXPECT_EQ(result.packetLoss.received, 990);
  EXPECT_EQ(result.packetLoss.maxIdReceived, 999);
  EXPECT_EQ(result.packetLoss.duplicates, 2);
  EXPECT_DOUBLE_EQ(result.packetLoss.lossPercent, 1.0);
}

// The reading itself belongs to the side named by its method, and its alternate belongs to the
// other side.
TEST(TestResultStagesTest, UploadRecordsGoToTheSideThatMeasured) {
  struct Case {
    const char* what;
    uint32_t method;
    bool alternate;
    int64_t client;
    int64_t server;
  };
  // The main reading has 500 and the alternate 480, so swapped records would be noticed. A row
  // without an alternate expects 0 on the other side.
  const Case cases[] = {
      {"client measures, server beside", Config::kMeasureMethodClient, true, 500, 480},
      {"client measures alone", Config::kMeasureMethodClient, false, 500, 0},
      {"server measures, client beside", Config::kMeasureMethodServer, true, 480, 500},
      {"server measures alone", Config::kMeasureMethodServer, false, 0, 500},
  };
  for (const Case& c : cases) {
    TestResult result;
    Reading upload = transfer(StageType::Upload, 500);
    upload.measureMethod = c.method;
    if (c.alternate) upload.setAlternate(transfer(StageType::Upload, 480));
    recordStageResult(result, upload);
    EXPECT_EQ(result.uploadMeasureMethod, c.method) << c.what;
    EXPECT_EQ(result.uploadClient.speed, c.client) << c.what;
    EXPECT_EQ(result.uploadServer.speed, c.server) << c.what;
    // The primary upload follows the recorded method, so it is the main reading in every row,
    // wherever that was stored.
    EXPECT_EQ(result.primaryUpload().speed, 500) << c.what;
  }
}

TEST(TestResultStagesTest, HugePacketCountsStayAvailable) {
  TestResult result;
  Reading upload = transfer(StageType::Upload, 500);
  // Beyond 16 bits: plain narrowing would store 70000 as 4464.
  upload.packetsSent = 70000;
  upload.packetsReceived = 69999;
  upload.packetsMaxId = 69999;
  upload.packetsDuplicated = 0;
  recordStageResult(result, upload);
  // Both counters end at the same limit, so a loss worked out from the stored fields would be 0.
  // One lost packet in 70000 is about 0.00143 percent, which only the full counts can give.
  EXPECT_EQ(result.packetLoss.sent, 65534);
  EXPECT_EQ(result.packetLoss.received, 65534);
  EXPECT_NE(result.packetLoss.sent, 0xffff);
  EXPECT_TRUE(result.packetLoss.isLossAvailable());
  EXPECT_NEAR(result.packetLoss.lossPercent, 100.0 / 70000, 1e-9);  // from the real counts
}

TEST(TestResultStagesTest, OtherStageTypesRecordNothing) {
  for (StageType type :
       {StageType::None, StageType::Metadata, StageType::PacketLoss, StageType::LoadedLatency}) {
    TestResult result;
    Reading reading = transfer(type, 999);
    // Counts that would yield a loss of 0 percent if they were recorded, so the unavailable loss
    // below proves that they were ignored.
    reading.packetsSent = 10;
    reading.packetsReceived = 10;
    recordStageResult(result, reading);
    EXPECT_EQ(result.download.speed, 0);
    EXPECT_EQ(result.uploadClient.speed, 0);
    EXPECT_FALSE(result.packetLoss.isLossAvailable());
  }
}

}  // namespace
}  // namespace Quarn::Result
