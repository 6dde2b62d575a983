// The replies of a test server as each stage reads them: the greeting, YOURIP
// and PONG of the latency stage, the capability list and upload reports of the
// metadata stage, PONG under load, PLOSS and the UDP echo RECV. The first byte
// picks the reader, the second how the bytes are split into reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/stages/StageLatency.h"
#include "engine/stages/StageLoadedLatency.h"
#include "engine/stages/StageMetadata.h"
#include "engine/stages/UDPLatencyReceiver.h"
#include "engine/stages/packetloss/PacketLossGetReportStage.h"
#include "platform/Logger.h"
#include "support/engine/MeasurementHarness.h"
#include "support/engine/StageHarness.h"
#include "tests/fuzz/FuzzSupport.h"

namespace Quarn::Fuzzing {
namespace {

// The first connection's peer sends the replies; later connections find a peer
// that closes at once, so that a stage that asks again comes to an end.
template <typename Harness>
void serve(Harness& harness, const std::string& replies, size_t piece) {
  auto first = std::make_shared<bool>(true);
  harness.socketFactory->setSocketMaker(
      [first, replies, piece](const Testing::FakeSocketFactory::Call&) {
        const bool isFirst = *first;
        *first = false;
        return std::make_shared<PeerSocket>(isFirst ? replies : std::string(), piece);
      });
}

void latencyStage(const std::string& replies, size_t piece) {
  Testing::StageHarness harness(StageType::Latency);
  serve(harness, replies, piece);
  StageLatency stage(harness.host, harness.stageConfig, harness.resolver(), harness.calculator(),
                     nullptr, harness.listener);
  stage.run();
}

void metadataStage(const std::string& replies, size_t piece) {
  Testing::StageHarness harness(StageType::Metadata);
  serve(harness, replies, piece);
  StageMetadata stage(harness.host, harness.stageConfig, harness.resolver(), harness.calculator(),
                      harness.listener);
  stage.run();
}

void loadedLatencyReceiver(const std::string& replies, size_t piece) {
  Testing::MeasurementHarness harness;
  serve(harness, "HELLO 2.11 (2.11.3) fuzz\n" + replies, piece);
  Config::Stage config(StageType::LoadedLatency);
  std::shared_ptr<ThroughputCalculator> calculator = harness.calculator(config);
  // A few bursts, then the transfer beside it ends; the reader runs afterwards.
  harness.onPause([calculator](size_t count) {
    if (count == 3) calculator->markComplete();
  });
  auto stage =
      std::make_shared<StageLoadedLatency>(harness.host, config, StageType::Download,
                                           harness.resolver(config), calculator, harness.pause());
  stage->run();
  harness.threads->runAll();
}

void packetLossReply(const std::string& reply) {
  PacketLossReport report;
  std::string error;
  if (parsePacketLossReply(reply, report, error) && !error.empty()) __builtin_trap();
}

void udpEcho(Input& input) {
  const int64_t now = input.number();
  const std::string datagram = input.rest();
  UDPLatencyReceiver receiver(nullptr, nullptr, nullptr, nullptr);
  receiver.handleDatagram(datagram.data(), datagram.size(), now);
}

}  // namespace
}  // namespace Quarn::Fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quarn::Fuzzing;
  Input input(data, size);
  const uint8_t kind = input.byte();
  const size_t piece = 1 + input.byte() % 64;
  switch (kind % 5) {
    case 0:
      latencyStage(input.rest(), piece);
      break;
    case 1:
      metadataStage(input.rest(), piece);
      break;
    case 2:
      loadedLatencyReceiver(input.rest(), piece);
      break;
    case 3:
      packetLossReply(input.rest());
      break;
    default:
      udpEcho(input);
      break;
  }
  return 0;
}
