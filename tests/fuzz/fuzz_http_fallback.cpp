// The HTTP fallback test's replies: the download's raw response headers and
// body over its own socket, and the upload reply's "size=" count.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/fallback/LegacyTestStage.h"
#include "support/FakeClock.h"
#include "tests/cli/fallback/FallbackFakes.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quarn;
  using namespace Quarn::Tachymark;
  Fuzzing::Input input(data, size);
  const size_t piece = 1 + input.byte() % 200;
  const std::string replies = input.rest();

  legacyReportedSize(replies);

  auto clock = std::make_shared<Testing::FakeClock>(0, 5000000);
  auto threads = std::make_shared<Testing::CooperativeThreadFactory>();
  auto api = std::make_shared<Testing::ScriptedLegacySocketApi>();
  LegacyFlowState flow;
  flow.threads = threads;
  flow.clock = std::make_shared<SuiteClock>(SuiteClock::kMonotonic, clock);
  flow.sockets = api;
  flow.lock = threads->createLock();
  LegacyThreadContext context;
  context.flow = &flow;
  context.serverUrl = "http://speed.example:8080/speedtest/upload.php";
  context.downloadFile = kLegacyDownloadFile;
  context.durationSeconds = 1;
  context.port = 80;
  context.addresses = ResolvedAddresses::fromNumeric({"127.0.0.1"});
  // Every read takes 10 ms, so that a server that trickles ends with the test.
  api->onRecv([&clock](size_t) { clock->advance(10000); });
  // The same replies on each connection a "Connection: close" asks for.
  for (int connection = 0; connection < 4; ++connection) {
    std::vector<std::string> chunks;
    for (size_t at = 0; at < replies.size(); at += piece)
      chunks.push_back(replies.substr(at, piece));
    api->queueConnection(chunks);
  }
  context.socket = api->socket(AF_INET, SOCK_STREAM, 0);
  legacyDownloadWork(context, nullptr);
  return 0;
}
