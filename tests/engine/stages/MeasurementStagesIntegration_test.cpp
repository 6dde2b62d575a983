// The loaded-latency, packet-loss and upload-report stages against the test
// server over loopback, on real threads and sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/connection/ConnectionResolver.h"
#include "engine/measure/StableStop.h"
#include "engine/protocol/AESEncryptor.h"
#include "engine/stages/StageLoadedLatency.h"
#include "engine/stages/StageMetadata.h"
#include "engine/stages/packetloss/PacketLossSuiteOperation.h"
#include "platform/posix/SocketFactory.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"
#include "support/engine/MeasurementHarness.h"
#include "support/platform/Deadline.h"
#include "support/platform/LoopbackClient.h"
#include "support/platform/TestServer.h"

namespace Quarn {
namespace {

using Testing::FakeMeasurementHost;
using Testing::FakeStageHost;
using Testing::LatencyRecordingListener;
using Testing::LoopbackClient;
using Testing::TestServer;

// Used both in the suite's config and in the hand-written HI of the uploader, so that the report
// stage asks about the same test the upload belonged to.
constexpr const char* kTestId = "6C2E1F3A-9B7D-4E21-8F00-1234567890AB";

// Polls `condition` for up to `seconds`.
bool waitFor(const std::function<bool()>& condition, int seconds = 10) {
  // A steady clock keeps the limit unaffected by changes to the wall time. The condition is tested
  // before the deadline, so one that is already true returns at once, and one that turns true
  // during the last sleep still counts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A suite's world over the real platform, pointed at the test server.
class LoopbackSuite {
 public:
  // Members are initialized in the order of their declaration, not of this list: stageHost needs
  // threads and clock, host needs stageHost, and cache_ needs threads and socketFactory. Keep the
  // fields in that order when adding one.
  explicit LoopbackSuite(uint16_t port)
      : threads(std::make_shared<Posix::ThreadFactory>()),
        clock(std::make_shared<SuiteClock>(SuiteClock::kMonotonic,
                                           std::make_shared<Posix::SystemClock>())),
        socketFactory(std::make_shared<SocketFactory>()),
        listener(std::make_shared<LatencyRecordingListener>()),
        stageHost(std::make_shared<FakeStageHost>(threads, clock, Config::Suite())),
        host(std::make_shared<FakeMeasurementHost>(stageHost, threads)),
        cache_(std::make_shared<ResolverCache>(threads, socketFactory)) {
    server.id = 1;
    server.host = "127.0.0.1";
    server.port = port;
    server.addressMode = 0;
    stageHost->config().setServer(server);
    stageHost->config().setTestUuid(kTestId);
    stageHost->setListener(listener);
  }

  // Each call makes a new resolver with its own strategy over the single test server, but all of
  // them share cache_.
  std::shared_ptr<ConnectionResolver> resolver(const Config::Stage& config) {
    auto strategy = std::make_shared<RoundRobinConnectionStrategy>(
        std::vector<Config::Server>{server}, threads->createLock(), 1, 0);
    return std::make_shared<ConnectionResolver>(cache_, host->getSuiteConfig(), config,
                                                socketFactory, strategy);
  }

  // The durations and the type come from the stage config passed in, so a calculator has to be
  // made from the config of the stage it will measure.
  std::shared_ptr<ThroughputCalculator> calculator(const Config::Stage& config) {
    return std::make_shared<ThroughputCalculator>(
        threads, clock, std::make_shared<StableStop>(Config::StableStop()), 0,
        config.testDurationSeconds, config.minTestDurationSeconds, 1, config.type,
        Config::kMeasureMethodClient);
  }

  std::shared_ptr<IThreadFactory> threads;
  std::shared_ptr<SuiteClock> clock;
  std::shared_ptr<ISocketFactory> socketFactory;
  std::shared_ptr<LatencyRecordingListener> listener;
  std::shared_ptr<FakeStageHost> stageHost;
  std::shared_ptr<FakeMeasurementHost> host;
  Config::Server server;

 private:
  std::shared_ptr<ResolverCache> cache_;
};

// A macro and not a helper function, because ASSERT_TRUE returns from the function it stands in:
// here that ends the test itself when the server didn't start. It also leaves the server as a
// local of the test. Declared before the suite, it is destroyed after it.
#define START_SERVER(name, ...)                           \
  TestServer name(std::vector<std::string>{__VA_ARGS__}); \
  ASSERT_TRUE(name.running()) << name.error()

TEST(MeasurementStagesIntegration, LoadedLatencyTimesPingsBesideAnUpload) {
  START_SERVER(server);
  LoopbackSuite suite(server.port());
  suite.stageHost->configureCipher(true, 0);
  Config::LoadedLatency settings;
  settings.enableTcp = true;
  // Delays of 5 to 15 ms keep the test short: even ten single pings with the longest delay before
  // each add up to 150 ms, far below the 10 s waitFor allows.
  settings.minDelayMicros = 5000;
  settings.maxDelayMicros = 15000;
  settings.minBurstCount = 1;
  settings.maxBurstCount = 3;
  suite.host->config().setLoadedLatency(settings);
  Config::Stage config(StageType::LoadedLatency);
  auto calculator = suite.calculator(config);
  auto stage = std::make_shared<StageLoadedLatency>(suite.host, config, StageType::Upload,
                                                    suite.resolver(config), calculator);

  // run() goes on until the calculator is complete, so it needs a thread of its own while the test
  // watches the listener and then ends the transfer.
  std::thread runner([&] { stage->run(); });
  // EXPECT and not ASSERT: returning from here would destroy a std::thread that is still joinable,
  // which terminates the process.
  EXPECT_TRUE(waitFor([&] { return suite.listener->loadedLatency().size() >= 10; }));
  calculator->markComplete();  // the upload beside it has ended
  Testing::joinWithin(runner, "the stage's run");
  stage->teardown();
  // The receiver can outlast run(), so the test waits for its end before taking the measurements.
  // Otherwise a late reply could make the list differ from the one filed with the host.
  ASSERT_TRUE(waitFor([&] { return stage->hasReceiverEnded(); }));

  const auto measurements = stage->getMeasurements();
  ASSERT_GE(measurements.size(), 10u);
  for (size_t i = 0; i < measurements.size(); ++i) {
    // Ids run from 0 without gaps and in list order, so a lost or repeated measurement shows up
    // here.
    EXPECT_EQ(measurements[i].id, i);
    EXPECT_GE(measurements[i].latency, 0.0);
    EXPECT_LT(measurements[i].latency, 2000.0);
    EXPECT_GE(measurements[i].latency, measurements[i].sendDelay);
  }
  EXPECT_EQ(suite.listener->loadedLatency()[0].first, EngineStats::LoadedLatency::kTcpUpload);
  auto filed = suite.host->handovers(EngineStats::LoadedLatency::kTcpUpload);
  ASSERT_FALSE(filed.empty());
  // The last handover has to hold the full list, whatever was filed before it.
  EXPECT_EQ(filed.back().size(), measurements.size());
  EXPECT_TRUE(suite.listener->failures().empty());
}

TEST(MeasurementStagesIntegration, PacketLossSendsThenReportsWithUdpLatency) {
  START_SERVER(server);
  LoopbackSuite suite(server.port());
  Config::LoadedLatency settings;
  settings.enableUdp = true;
  // Equal limits leave no range to choose from: the delay is fixed at 5 ms.
  settings.minDelayMicros = settings.maxDelayMicros = 5000;
  suite.host->config().setLoadedLatency(settings);
  Config::PacketLoss lossConfig(0, 5000);
  auto operation = std::make_shared<PacketLossSuiteOperation>(suite.host, lossConfig,
                                                              suite.resolver(lossConfig));
  auto download = suite.calculator(Config::Stage(StageType::Download));
  auto upload = suite.calculator(Config::Stage(StageType::Upload));

  operation->onStageStarted(Config::Stage(StageType::Download), download);
  // The echoes bring the server's count back while the datagrams go out.
  ASSERT_TRUE(waitFor([&] {
    // Both counts are taken from one reading, so they belong to the same moment. The lower limit
    // for received packets allows for echoes still on their way.
    const Reading reading = download->getReading();
    return reading.packetsSent >= 30 && reading.packetsReceived >= 20;
  }));
  // Taken during the sending phase and kept, so that the test can check after the report phase
  // that this same receiver was told to stop.
  auto receiver = operation->getUdpReceiver();
  ASSERT_TRUE(receiver);
  EXPECT_TRUE(receiver->hasMeasurements());
  // The download has to be over before the upload is announced below, since the operation sends
  // beside the first and reports beside the second.
  download->markComplete();

  operation->onStageStarted(Config::Stage(StageType::Upload), upload);
  // The report stage ends once the server has counted every datagram, and then
  // files the UDP measurements.
  ASSERT_TRUE(waitFor(
      [&] { return !suite.host->handovers(EngineStats::LoadedLatency::kUdpParallel).empty(); }));
  const Reading reading = upload->getReading();
  EXPECT_GE(reading.packetsSent, 30);
  // Nothing is dropped in this test, so the server's final count must match the sent count
  // exactly, not just come close as it may while datagrams are in flight.
  EXPECT_EQ(reading.packetsReceived, reading.packetsSent);
  EXPECT_TRUE(receiver->shouldStop());
  auto filed = suite.host->handovers(EngineStats::LoadedLatency::kUdpParallel);
  ASSERT_FALSE(filed[0].empty());
  for (const auto& measurement : filed[0]) EXPECT_LT(measurement.latency, 2000.0);
  // Releasing the operation lets the control connection close.
  operation.reset();
  EXPECT_TRUE(server.waitForLog("close"));
}

TEST(MeasurementStagesIntegration, PacketLossReportsTheDatagramsTheServerMissed) {
  START_SERVER(server, "--udp-drop", "4", "--ploss-values", "1");
  LoopbackSuite suite(server.port());
  // The first argument is the number of datagrams this test waits for, 20. With --udp-drop 4 the
  // server misses 20 / 4 = 5 of them and counts 15, which gives a loss of 5 / 20 = 25 %.
  Config::PacketLoss lossConfig(20, 2000);
  auto operation = std::make_shared<PacketLossSuiteOperation>(suite.host, lossConfig,
                                                              suite.resolver(lossConfig));
  auto download = suite.calculator(Config::Stage(StageType::Download));
  auto upload = suite.calculator(Config::Stage(StageType::Upload));

  operation->onStageStarted(Config::Stage(StageType::Download), download);
  ASSERT_TRUE(waitFor([&] { return download->getReading().packetsSent == 20; }));
  // Waits until the server has logged 15 datagrams, so that none is still under way when the
  // report phase begins. The sent count alone can't tell, because it says nothing about arrival.
  ASSERT_TRUE(server.waitForLog("udp", "LOSS", Testing::kEventWaitMillis, 15));
  operation->onStageStarted(Config::Stage(StageType::Upload), upload);
  ASSERT_TRUE(waitFor([&] { return upload->getReading().packetsReceived == 15; }));
  upload->markComplete();  // the polling goes on until the transfer ends
  const Reading reading = upload->getReading();
  EXPECT_EQ(reading.packetsSent, 20);
  EXPECT_EQ(reading.packetsReceived, 15);
  EXPECT_DOUBLE_EQ(reading.packetLossPercent(), 25.0);
  operation.reset();
  EXPECT_TRUE(server.waitForLog("close"));
}

TEST(MeasurementStagesIntegration, UploadReportResumesOnANewConnectionWithItsOwnKey) {
  // The first report stream breaks after a few hundred bytes.
  START_SERVER(server, "--fault-connections", "2", "--fault-on", "UPLOAD_STATS", "--close-after",
               "300");
  LoopbackSuite suite(server.port());
  suite.stageHost->configureCipher(true, 0);
  {
    // Connection 1: an upload of this test for the server to count.
    LoopbackClient uploader(server.port());
    ASSERT_TRUE(uploader.connected());
    // rfind with position 0 can match only at the start, so comparing with 0 is a prefix test.
    ASSERT_EQ(uploader.exchange(std::string("HI ") + kTestId + "\n").rfind("HELLO", 0), 0u);
    const std::string command = "UPLOAD 100000 15000 16\n";
    // The command line counts towards the announced 100000 bytes: it is 23 bytes long, so 99977
    // bytes of filler follow.
    ASSERT_TRUE(uploader.send(command + std::string(100000 - command.size(), 'x')));
    // Waiting for OK makes sure the server has counted the whole upload before the stage asks for
    // its report. The block then ends the uploader, leaving connections 2 and 3 to the stage.
    ASSERT_EQ(uploader.readLine().rfind("OK 100000", 0), 0u);
  }
  Config::Stage config(StageType::Metadata);
  auto calculator = suite.calculator(config);
  auto stage = std::make_shared<StageMetadata>(suite.host, config, suite.resolver(config),
                                               calculator, suite.listener);
  std::thread runner([&] { stage->run(); });
  // A second UPLOAD_STATS command proves that the stage asked again after the break. Completing
  // the calculator before that could end the stage without a resume.
  ASSERT_TRUE(server.waitForLog("cmd", "UPLOAD_STATS", 10000, 2));
  ASSERT_TRUE(waitFor([&] { return calculator->getReading().bytes == 100000; }));
  calculator->markComplete();
  Testing::joinWithin(runner, "the stage's run");

  std::vector<std::string> requests;
  for (const std::string& command : server.commands()) {
    if (command.rfind("UPLOAD_STATS", 0) == 0) requests.push_back(command);
  }
  ASSERT_GE(requests.size(), 2u);
  // 15000 and 16 repeat the values of the upload command. The last number is the position to
  // report from: 0 at first, something else once a report has arrived.
  EXPECT_EQ(requests[0], "UPLOAD_STATS 15000 16 0");
  EXPECT_NE(requests[1], "UPLOAD_STATS 15000 16 0");  // resumed after the last report
  // Each connection brought a key of its own, so AES stayed on for the suite.
  std::vector<uint64_t> aesConnections;
  for (const auto& entry : server.log()) {
    if (entry.event != "mode" || entry.connection == 1) continue;  // 1 is the plain uploader
    EXPECT_EQ(entry.detail, "aes") << entry.connection;
    aesConnections.push_back(entry.connection);
  }
  // The exact list also rules out a third connection of the stage and a second mode entry for the
  // same connection.
  EXPECT_EQ(aesConnections, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(suite.stageHost->aesDowngrades(), 0);
  EXPECT_TRUE(suite.listener->failures().empty());
}

}  // namespace
}  // namespace Quarn
