/*
 * Supplies constant inputs for tests that save a result: a finished test result, an application
 * configuration and an environment whose system queries give fixed answers. Nothing depends on the
 * clock or the host, so a test can compare the saved output with literal text.
 */
#include "support/ResultUploadFixture.h"

namespace Quarn::Testing {

namespace {

// Speed is in bytes per second and duration in microseconds, and the callers keep the three
// figures consistent: 12500000 for 10000000 µs gives 125000000 bytes.
Result::StageRecord transfer(int64_t speed, int64_t duration, int64_t bytes, uint8_t connections,
                             const char* start, const char* finish) {
  Result::StageRecord record;
  record.speed = speed;
  record.duration = duration;
  record.bytes = bytes;
  record.connectionCount = connections;
  record.startTime = start;
  record.finishTime = finish;
  return record;
}

}  // namespace

Result::TestResult typicalTestResult() {
  Result::TestResult result;
  result.latency.latencyMs = 12.5;
  result.latency.jitterMs = 0.75;
  // In microseconds: 2000000 is the two seconds between the start and finish times below.
  result.latency.duration = 2000000;
  result.latency.startTime = "2024-05-01T10:00:00Z";
  result.latency.finishTime = "2024-05-01T10:00:02Z";

  result.download =
      transfer(12500000, 10000000, 125000000, 4, "2024-05-01T10:00:02Z", "2024-05-01T10:00:12Z");
  // Samples are running totals since the start: 12500000 bytes after one second matches the
  // stage's speed.
  ThroughputSample first;
  first.elapsed = 500000;
  first.bytes = 6000000;
  ThroughputSample second;
  second.elapsed = 1000000;
  second.bytes = 12500000;
  result.download.samples = {first, second};

  result.uploadClient =
      transfer(6250000, 10000000, 62500000, 2, "2024-05-01T10:00:12Z", "2024-05-01T10:00:22Z");
  // The server's figures differ from the client's, 54000000 bytes in 9 seconds against 62500000 in
  // 10, so output that mixes up the two is noticed.
  result.uploadServer = transfer(6000000, 9000000, 54000000, 0, "", "");
  result.uploadMeasureMethod = 1;

  result.packetLoss.sent = 1000;
  result.packetLoss.received = 990;
  result.packetLoss.maxIdReceived = 999;
  result.packetLoss.duplicates = 2;
  result.packetLoss.lossPercent = 1.5;

  result.start.networkInfo =
      NetworkInfo(InterfaceInfo{"192.0.2.10", "eth0", "AA:BB:CC:DD:EE:FF"}, "198.51.100.7");

  result.config.serverId = 4711;
  result.config.isp = "Loopback ISP";
  // The spaces and the ampersand must be escaped in form encoding; unescaped, the ampersand would
  // end the field early.
  result.config.configurationKey = "acme & co";
  result.config.selectionMethod = "min";
  result.config.testMethod = "tcp";
  result.config.dnsIp = "127.0.0.1";
  result.config.downloadStartConns = 4;
  result.config.uploadStartConns = 2;
  // The same moment as the latency start time, 2024-05-01T10:00:00Z, in Unix seconds.
  result.config.retrievedAt = 1714557600;
  return result;
}

Tachymark::AppConfiguration typicalAppConfiguration(const std::string& resultUrl) {
  Tachymark::AppConfiguration config;
  config.customerName = "acme & co";
  config.ispName = "Loopback ISP";
  config.saveTestResultUrl = resultUrl;
  config.resultFormat = "form";
  config.testGuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  return config;
}

Tachymark::ResultSaver::Environment fixedResultEnvironment() {
  Tachymark::ResultSaver::Environment environment;
  // None of these lambdas captures anything, so the environment may outlive this function.
  environment.unameFields = [](std::string& systemName, std::string& machine, std::string& release,
                               std::string& version) {
    systemName = "Linux";
    machine = "x86_64";
    release = "6.1.0-18-amd64";
    version = "#1 SMP PREEMPT_DYNAMIC";
    return true;
  };
  environment.deviceId = [] { return std::string("d3v1c3"); };
  environment.hostName = [] { return std::string("host-1"); };
  environment.isInteractive = [] { return true; };
  environment.appIdentifier = "tachymark-cli-linux-x86_64";
  return environment;
}

}  // namespace Quarn::Testing
