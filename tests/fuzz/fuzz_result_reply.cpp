// The result service's reply, as JSON or form pairs, through the same handling
// the upload gives it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cli/upload/ResultSaver.h"
#include "support/cli/RecordingEventListener.h"
#include "support/platform/FakeHttp.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quarn;
  Fuzzing::Input input(data, size);
  const char* const types[] = {"application/json", "text/plain", ""};
  const char* type = types[input.byte() % 3];
  auto response = std::make_shared<Testing::FakeResponse>(200, input.rest(), type);
  auto listener = std::make_shared<Testing::RecordingEventListener>();
  Tachymark::ResultSaver saver(nullptr, nullptr, listener, Tachymark::ResultSaver::Environment{});
  saver.handleReply(Tachymark::SaveOutcome{true, response, Error()});
  return 0;
}
