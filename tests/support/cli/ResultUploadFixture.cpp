/*
 * Supplies one matched set of inputs for an upload and the exact bodies they should produce. The
 * result, the settings, the machine facts and the suite statistics are fixed values, and the form
 * and JSON texts spell out the same figures by hand. A value changed in one builder therefore has
 * to be changed in the expected texts too. The hash is left to the caller, and the JSON text takes
 * the program version and four nested records from the code itself.
 */
#include "support/cli/ResultUploadFixture.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "cli/system/Version.h"
#include "cli/text/FixJsonText.h"
#include "platform/posix/Threads.h"

namespace Quarn::Testing {

namespace {

// SHA-256 of "host-1", the second text of its hardware identifier.
const char* const kHostSid = "4a1796ac493525ff45c4e74eef19d7a30d2bfff7e693ef67e2a7e8efe62a98ef";

// The text an embedded record of another component turns into (an empty one
// is an empty object).
std::string embedded(const boost::property_tree::ptree& tree) {
  if (tree.empty() && tree.data().empty()) return "{}";
  std::ostringstream text;
  // The last argument turns pretty printing off, which keeps the record on one line.
  boost::property_tree::write_json(text, tree, false);
  std::string json = Tachymark::fixJsonText(text.str());
  // write_json ends its text with a newline, which must go because the record is placed in the
  // middle of a larger document.
  if (!json.empty() && json.back() == '\n') json.pop_back();
  return json;
}

// Speed is in bytes per second and duration in microseconds, while the expected bodies give speed
// in kilobits per second: 12500000 * 8 / 1000 = 100000.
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
  // Two seconds in microseconds, matching the two timestamps; the download then starts at the
  // moment this stage ends.
  result.latency.duration = 2000000;
  result.latency.startTime = "2024-05-01T10:00:00Z";
  result.latency.finishTime = "2024-05-01T10:00:02Z";

  // The figures agree with each other: 12500000 bytes per second over 10 seconds makes 125000000
  // bytes.
  result.download =
      transfer(12500000, 10000000, 125000000, 4, "2024-05-01T10:00:02Z", "2024-05-01T10:00:12Z");
  // Sample bytes are running totals, not amounts per interval: 6000000 after half a second and
  // 12500000 after a full one. The JSON body lists each pair with the bytes first.
  ThroughputSample first;
  first.elapsed = 500000;
  first.bytes = 6000000;
  ThroughputSample second;
  second.elapsed = 1000000;
  second.bytes = 12500000;
  result.download.samples = {first, second};

  result.uploadClient =
      transfer(6250000, 10000000, 62500000, 2, "2024-05-01T10:00:12Z", "2024-05-01T10:00:22Z");
  // The server's view differs from the client's on purpose of comparison: 6000000 * 8 / 1000 gives
  // 48000 beside the client's 50000, so mixed-up sources show. Its missing times and connections
  // appear in the JSON as empty strings and a finalConns of 0.
  result.uploadServer = transfer(6000000, 9000000, 54000000, 0, "", "");
  result.uploadMeasureMethod = 1;

  result.packetLoss.sent = 1000;
  result.packetLoss.received = 990;
  result.packetLoss.maxIdReceived = 999;
  result.packetLoss.duplicates = 2;
  // Set apart from the counts: 10 of 1000 missing would be 1 %, so the 1.5 expected in the JSON
  // can only come from this field.
  result.packetLoss.lossPercent = 1.5;

  result.start.networkInfo =
      NetworkInfo(InterfaceInfo{"192.0.2.10", "eth0", "AA:BB:CC:DD:EE:FF"}, "198.51.100.7");

  result.config.serverId = 4711;
  result.config.isp = "Loopback ISP";
  // The space and the ampersand need escaping in a form, where the name becomes "acme%20%26%20co".
  result.config.configurationKey = "acme & co";
  result.config.selectionMethod = "min";
  result.config.testMethod = "tcp";
  result.config.dnsIp = "127.0.0.1";
  result.config.downloadStartConns = 4;
  result.config.uploadStartConns = 2;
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
  // Fixed answers replace the queries to the system, so the bodies come out the same on every
  // machine.
  environment.unameFields = [](std::string& systemName, std::string& machine, std::string& release,
                               std::string& version) {
    systemName = "Linux";
    machine = "x86_64";
    release = "6.1.0-18-amd64";
    version = "#1 SMP PREEMPT_DYNAMIC";
    return true;
  };
  // Appears in the JSON body only; the form has no field for it.
  environment.deviceId = [] { return std::string("d3v1c3"); };
  // Both identifiers in the bodies, hid and sid, belong to this name, so changing it means
  // changing both expected values.
  environment.hostName = [] { return std::string("host-1"); };
  environment.isInteractive = [] { return true; };
  environment.appIdentifier = "tachymark-cli-linux-x86_64";
  environment.threads = std::make_shared<Posix::ThreadFactory>();
  return environment;
}

std::shared_ptr<EngineStats::SuiteStats> typicalSuiteStats(
    std::shared_ptr<IThreadFactory> threads) {
  auto stats = std::make_shared<EngineStats::SuiteStats>(threads);
  auto latency = stats->createLatencyStats(2);
  // Pings are given in microseconds and expected in milliseconds: 10500 becomes 10.5.
  latency->addPing(10500);
  latency->addPing(12000);
  auto download = stats->createThroughputStats(3);
  Config::Server server;
  server.id = 4711;
  server.host = "127.0.0.1";
  server.port = 8080;
  auto connection = download->newConnection();
  connection->setServer(server);
  connection->setOpenedAt(100);
  // These 900 bytes show up three times in the JSON: as the server's total, as the connection's
  // total and as the sample [900,0].
  connection->recordBytes(0, 900, true);
  connection->close(990);
  return stats;
}

std::string expectedTypicalForm(const std::string& hash) {
  // The text starts with "&" because each field carries its own separator in front. Spaces are
  // written as %20, not as a plus sign. In hid the percent signs of the first encoding are encoded
  // again, so "%5C" turns into "%255C".
  return "&customer=acme%20%26%20co"
         "&deviceVersion=%231%20SMP%20PREEMPT_DYNAMIC"
         "&download=100000&downloadBytes=125000000&downloadDuration=10000000"
         "&hash=" +
         hash +
         "&hid=%255CR%2510SG%2540"  // the host name's first text, encoded twice
         "&initiation=user&jitter=0.75"
         "&macaddr=AA%3ABB%3ACC%3ADD%3AEE%3AFF"
         "&model=x86_64&os=Linux&ping=12.5&plossRecv=990&plossSent=1000"
         "&release=6.1.0-18-amd64&serverid=4711"
         "&sid=" +
         std::string(kHostSid) +
         "&upload=50000&uploadBytes=62500000&uploadDuration=10000000&uploadMethod=client"
         "&uploadServer=48000&uploadServerBytes=54000000&uploadServerDuration=9000000"
         "&uuid=0F8FAD5B-D9CB-469F-A165-70867728950E";
}

std::string expectedTypicalJson(const Result::TestResult& result, const std::string& hash) {
  // The servers, connections and pings of typicalSuiteStats are always in this text, whatever
  // `result` holds, so it matches only a result that carries them. Here hid is encoded once,
  // unlike in the form. The config, start, end and serverSelection parts are built from `result`
  // with its own toJson, so a comparison checks where they stand and how they are embedded, not
  // whether toJson is right. The closing newline is part of the body.
  return "{\"guid\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\","
         "\"hash\":\"" +
         hash +
         "\","
         "\"download\":{\"client\":{\"speed\":100000,\"bytes\":125000000,\"duration\":10000000,"
         "\"startTimestamp\":\"2024-05-01T10:00:02Z\",\"endTimestamp\":\"2024-05-01T10:00:12Z\","
         "\"scaling\":{\"finalConns\":4},"
         "\"servers\":[{\"id\":4711,\"hostname\":\"127.0.0.1\",\"port\":8080,\"bytes\":900}],"
         "\"connections\":[{\"serverId\":4711,\"hostname\":\"127.0.0.1\",\"port\":8080,"
         "\"openedAt\":100,\"closedAt\":990,\"bytes\":900,\"samples\":[[900,0]]}],"
         "\"samples\":[[6000000,500000],[12500000,1000000]]}},"
         "\"upload\":{\"client\":{\"speed\":50000,\"bytes\":62500000,\"duration\":10000000,"
         "\"startTimestamp\":\"2024-05-01T10:00:12Z\",\"endTimestamp\":\"2024-05-01T10:00:22Z\","
         "\"scaling\":{\"finalConns\":2}},"
         "\"server\":{\"speed\":48000,\"bytes\":54000000,\"duration\":9000000,"
         "\"startTimestamp\":\"\",\"endTimestamp\":\"\",\"scaling\":{\"finalConns\":0}}},"
         "\"latency\":{\"min\":12.5,\"jitter\":0.75},"
         "\"ping\":{\"jitter\":0.75,\"latency\":12.5,\"duration\":2000000,"
         "\"startTimestamp\":\"2024-05-01T10:00:00Z\",\"endTimestamp\":\"2024-05-01T10:00:02Z\","
         "\"pings\":{\"pings\":[10.5,12]}},"
         "\"packetLoss\":{\"maxIdReceived\":999,\"duplicatePackets\":2,\"sent\":1000,"
         "\"received\":990,\"lost\":1.5},"
         "\"device\":{\"platform\":\"cli\",\"id\":\"d3v1c3\",\"arch\":\"x86_64\",\"os\":\"Linux\","
         "\"version\":\"#1 SMP PREEMPT_DYNAMIC\",\"release\":\"6.1.0-18-amd64\","
         "\"hid\":\"%5CR%10SG%40\",\"sid\":\"" +
         std::string(kHostSid) +
         "\"},"
         "\"app\":{\"identifier\":\"cli\",\"version\":\"" +
         Tachymark::getVersion() +
         "\","
         "\"build\":\"" +
         Tachymark::getBuildVersion() +
         "\",\"platform\":\"tachymark-cli-linux-x86_64\"},"
         "\"config\":" +
         embedded(result.config.toJson(true)) +
         ","
         "\"start\":" +
         embedded(result.start.toJson()) +
         ","
         "\"end\":" +
         embedded(result.end.toJson()) +
         ","
         "\"serverSelection\":" +
         embedded(result.serverSelection.toJson()) + "}\n";
}

}  // namespace Quarn::Testing
