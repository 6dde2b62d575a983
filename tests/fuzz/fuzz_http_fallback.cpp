// The HTTP fallback test's replies: the download's raw response headers and
// body over its own connection, and the upload reply's "size=" count.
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
  std::vector<std::string> chunks;
  for (size_t at = 0; at < replies.size(); at += piece) chunks.push_back(replies.substr(at, piece));
  // The same replies on each connection a "Connection: close" asks for. Every
  // read takes 10 ms, so that a server that trickles ends with the test.
  for (int connection = 0; connection < 4; ++connection) {
    std::shared_ptr<Testing::ScriptedConnection> made =
        world.connection(Testing::ScriptedConnection::pieces(chunks));
    made->onReceive([&world](size_t) { world.clock->advance(10000); });
    if (connection == 0) {
      world.context.connection = made;
    } else {
      world.sockets->queueConnection(made);
    }
  }
  legacyDownloadWork(world.context, nullptr);
  return 0;
}
