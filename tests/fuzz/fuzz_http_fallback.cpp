// The HTTP fallback test's replies: the download's raw response headers and
// body over its own socket, and the upload reply's "size=" count.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/fallback/LegacyTestStage.h"
#include "support/cli/FallbackFakes.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quarn;
  using namespace Quarn::Tachymark;
  Fuzzing::Input input(data, size);
  const size_t piece = 1 + input.byte() % 200;
  const std::string replies = input.rest();

  legacyReportedSize(replies);

  Testing::LegacyDownloadWorld world(5000000, "http://speed.example:8080/speedtest/upload.php", 1);
  world.context.downloadFile = kLegacyDownloadFile;
  // Every read takes 10 ms, so that a server that trickles ends with the test.
  world.api->onRecv([&world](size_t) { world.clock->advance(10000); });
  // The same replies on each connection a "Connection: close" asks for.
  for (int connection = 0; connection < 4; ++connection) {
    std::vector<std::string> chunks;
    for (size_t at = 0; at < replies.size(); at += piece)
      chunks.push_back(replies.substr(at, piece));
    world.api->queueConnection(chunks);
  }
  world.openConnection();
  legacyDownloadWork(world.context, nullptr);
  return 0;
}
