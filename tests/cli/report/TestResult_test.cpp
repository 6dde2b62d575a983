/*
 * Checks the test result's records from their empty state to the texts made from them. A reading
 * is turned into a transfer record, the measuring method picks which upload record counts, and
 * speeds are converted to kilobits. The log tests capture the engine's lines and compare them in
 * order, while the JSON tests compare the exact text, so key order, omitted fields and the closing
 * line break are all part of what is kept.
 */
#include "cli/report/TestResult.h"

#include <gtest/gtest.h>

#include "platform/Json.h"
#include "platform/Logger.h"
#include "support/platform/CaptureLogger.h"

namespace Quarn::Result {
namespace {

// Checks the level of each captured line on the way, so the callers only need to compare the
// texts.
std::vector<std::string> messages(Testing::CaptureLogger& logger) {
  std::vector<std::string> texts;
  for (const auto& line : logger.lines()) {
    EXPECT_EQ(line.level, LogInfo);
    texts.push_back(line.message);
  }
  return texts;
}

TEST(TestResultTest, Defaults) {
  TestResult result;
  EXPECT_EQ(result.latency.latencyMs, 0.0);
  EXPECT_EQ(result.download.speed, 0);
  EXPECT_TRUE(result.download.samples.empty());
  // The counters are unsigned 16-bit fields, and their unset value 0xffff reads as -1 after the
  // cast. A plain 0 would claim that no packets were sent.
  EXPECT_EQ(static_cast<int16_t>(result.packetLoss.sent), -1);
  EXPECT_EQ(static_cast<int16_t>(result.packetLoss.duplicates), -1);
  EXPECT_FALSE(result.packetLoss.isLossAvailable());
  EXPECT_EQ(result.config.serverId, 0);
  EXPECT_FALSE(result.suiteStats);
}

TEST(TestResultTest, KilobitsAndThePrimaryUpload) {
  struct Case {
    int64_t bytesPerSecond;
    int64_t kbps;
  };
  // Bytes times 8 divided by 1000, cut toward zero: 124 gives 992 / 1000 = 0, and -124 also gives
  // 0 and not -1.
  for (const Case& c :
       {Case{12499, 99}, Case{125, 1}, Case{124, 0}, Case{-125, -1}, Case{-124, 0}}) {
    EXPECT_EQ(toKbps(c.bytesPerSecond), c.kbps) << c.bytesPerSecond;
  }

  TestResult result;
  result.download.speed = 1250000;
  // The client's record is far faster than the server's, so the two cases below cannot pass by
  // choosing the higher speed.
  result.uploadClient.speed = 2500000;
  result.uploadClient.bytes = 1;
  result.uploadServer.speed = 1250;
  result.uploadServer.bytes = 2;
  EXPECT_EQ(result.downloadKbps(), 10000);

  // Method 1 selects the client's record: 2500000 * 8 / 1000 = 20000. The byte counts 1 and 2
  // identify the chosen record itself.
  result.uploadMeasureMethod = 1;
  EXPECT_EQ(result.uploadKbps(), 20000);
  EXPECT_EQ(result.primaryUpload().bytes, 1);
  // Any other method: the server's record, even when the client's is faster.
  result.uploadMeasureMethod = 2;
  EXPECT_EQ(result.uploadKbps(), 10);
  EXPECT_EQ(result.primaryUpload().bytes, 2);
}

TEST(TestResultTest, LogLines) {
  Testing::ScopedCaptureLogger logger;
  StageRecord record;
  record.bytes = 5000;
  // Totals are logged only when both the bytes and the duration are there, so this call and the
  // next leave no line.
  record.logTotals("download");  // no duration: nothing
  record.duration = 0;
  record.bytes = 0;
  record.duration = 10;
  record.logTotals("download");  // no bytes: nothing
  record.bytes = 5000;
  // The duration is in microseconds, so 1500 is logged as 1.500000 ms.
  record.duration = 1500;
  record.logTotals("download");

  PingRecord ping;
  // With no loss measured the line ends in N/A. The latency is rounded to whole milliseconds, 12.4
  // to 12 and 12.6 to 13.
  ping.logSummary(12.4, 1.234);
  ping.lossPercent = 0.0;  // no loss at all is a measurement
  EXPECT_TRUE(ping.isLossAvailable());
  ping.logSummary(12.6, 1.5);

  // The two latency forms differ in more than the loss: only the one with a percentage has a colon
  // after "jitter". Anything that reads these lines has to expect both.
  EXPECT_EQ(messages(*logger), (std::vector<std::string>{
                                   "total download bytes: 5000",
                                   "total download stage duration: 1.500000 ms",
                                   "latency 12ms jitter 1.23ms packet loss N/A",
                                   "latency 13ms jitter: 1.50ms packet loss 0.00%",
                               }));
}

TEST(TestResultTest, NetworkRecordJson) {
  // With nothing known there is no "network" key at all, just an empty object and the line break.
  StartEnd empty;
  EXPECT_EQ(toJsonText(empty.toJson(), false), "{}\n");

  StartEnd local;
  // The empty interface name is left out instead of being written as an empty string, and without
  // an external address that key is missing too.
  local.networkInfo.setInterfaceInfo(InterfaceInfo{"192.0.2.10", "", "02:00:00:00:00:01"});
  EXPECT_EQ(toJsonText(local.toJson(), false),
            R"({"network":{"deviceIpAddress":"192.0.2.10","macAddress":"02:00:00:00:00:01"}})"
            "\n");

  // With all parts filled in, the external address comes last in the network object, and a
  // separate connectivity object reports the VPN, which the record above does not have.
  StartEnd full;
  full.networkInfo =
      NetworkInfo(InterfaceInfo{"10.8.0.2", "tun0", "02:00:00:00:00:02"}, "198.51.100.7");
  EXPECT_EQ(toJsonText(full.toJson(), false),
            R"({"network":{"deviceIpAddress":"10.8.0.2","interface":"tun0",)"
            R"("macAddress":"02:00:00:00:00:02","externalIpAddress":"198.51.100.7"},)"
            R"("connectivity":{"isVPN":true}})"
            "\n");
}

TEST(TestResultTest, ConfigurationRecordJson) {
  ConfigLoadData data;
  data.serverId = 7;
  data.selectionMethod = "ArgPref";
  data.dnsIp = "192.0.2.1";
  data.testMethod = "tcp";
  data.isp = "Example ISP";
  data.configurationKey = "acme";
  data.retrievedAt = 1714998990;
  data.downloadStartConns = 4;
  data.uploadStartConns = 4;
  // The "%s" is no printf format here; the helper below replaces it by hand, so the long text is
  // written once for both cases.
  const std::string expected =
      R"({"server":{"id":7,"selectionMethod":"ArgPref","dns":{"ip":"192.0.2.1"}},)"
      R"("testMethod":"tcp","isp":"Example ISP","configurationKey":"acme",)"
      R"("retrievedAt":1714998990,"download":{"startConns":4},"upload":{"startConns":4},)"
      R"("initiation":"%s"})"
      "\n";
  auto withInitiation = [&](const char* initiation) {
    std::string text = expected;
    text.replace(text.find("%s"), 2, initiation);
    return text;
  };
  // The flag changes only the last field: true writes "user" and false writes "background".
  EXPECT_EQ(toJsonText(data.toJson(true), false), withInitiation("user"));
  EXPECT_EQ(toJsonText(data.toJson(false), false), withInitiation("background"));
}

TEST(TestResultTest, TransferRecordOfAReading) {
  // Every number is different, so a field copied from the wrong source would show up in the
  // record.
  Reading reading;
  reading.stageType = StageType::Download;
  reading.bandwidth = 12345678;
  reading.elapsed = 10000000;
  reading.bytes = 123456789;
  reading.connectionCount = 6;
  // The elapsed 10000000 microseconds are added to this start, which puts the finish at 12:36:40.
  reading.startWallTime = 1714998990000000ULL;  // 2024-05-06T12:36:30Z
  reading.samples.push_back(ThroughputSample{1000, 2000, 3000, 4000});
  // Sets the reading's snapshot, whose flag has to be carried over into the record.
  reading.takeSnapshot();
  const StageRecord record = TestResult::transferRecord(reading);
  EXPECT_EQ(record.speed, 12345678);
  EXPECT_EQ(record.duration, 10000000);
  EXPECT_EQ(record.bytes, 123456789);
  EXPECT_EQ(record.connectionCount, 6);
  EXPECT_EQ(record.startTime, "2024-05-06T12:36:30Z");
  EXPECT_EQ(record.finishTime, "2024-05-06T12:36:40Z");
  EXPECT_TRUE(record.snapshot.set);
  ASSERT_EQ(record.samples.size(), 1u);
  // The rate is the last of the four values given to the sample above.
  EXPECT_EQ(record.samples[0].rate, 4000);
}

}  // namespace
}  // namespace Quarn::Result
