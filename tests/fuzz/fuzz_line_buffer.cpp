// Bytes from a test server as the readers of reply lines take them: split into
// reads, cut into lines, each line decoded in the suite's command encoding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/protocol/AESEncryptor.h"
#include "engine/protocol/CommandEncryptor.h"
#include "engine/protocol/LineBuffer.h"
#include "platform/posix/Threads.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quarn;
  static const auto threads = std::make_shared<Posix::ThreadFactory>();
  static const auto aes = std::make_shared<AESEncryptor>();
  Fuzzing::Input input(data, size);
  const uint8_t mode = input.byte();
  CommandEncryptor codec(mode % 3 == 0 ? aes : nullptr, threads, 7);
  codec.configure(mode % 3 == 0, static_cast<uint8_t>(mode % 3 == 1 ? 1 + mode % 25 : 0));
  // Replies enciphered with a key the client derived from its own first IV.
  if (mode % 3 == 0) codec.encode("HI\n");

  LineBuffer lines('\n');
  while (!input.empty()) {
    const size_t piece = 1 + input.byte() % 128;
    if (!lines.append(input.bytes(piece))) {
      if (!lines.isEmpty() || !lines.pending().empty()) __builtin_trap();
      lines.clear();
      continue;
    }
    if (lines.pending().size() > LineBuffer::kMaxLineBytes) __builtin_trap();
    while (!lines.isEmpty()) {
      const std::string line = lines.popFront();
      if (line.size() > LineBuffer::kMaxLineBytes || line.find('\n') != std::string::npos) {
        __builtin_trap();
      }
      codec.decode(reinterpret_cast<const uint8_t*>(line.data()), line.size(), true);
    }
  }
  return 0;
}
