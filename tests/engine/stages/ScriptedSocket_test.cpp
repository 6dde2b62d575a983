// The scripted socket is what every line-protocol test stands on, so its own
// failure reports are checked here.
#include "support/platform/ScriptedSocket.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>

namespace Quarn::Testing {
namespace {

// Makes a single read call and cuts the buffer to what came, so a test sees exactly how the script
// was split. An empty string means that the read succeeded with no bytes, which is the end of the
// stream.
std::string readOnce(ScriptedSocket& socket, size_t length) {
  std::string buffer(length, '\0');
  IoResult result = socket.read(&buffer[0], length, OnEagain::Fail, TransferFlagsUse::Off);
  EXPECT_TRUE(result.ok);
  buffer.resize(static_cast<size_t>(result.bytes));
  return buffer;
}

TEST(ScriptedSocketTest, PlaysWritesAndRepliesInOrder) {
  ScriptedSocket socket;
  socket.expectWrite("HI\n").reply("HELLO ").reply("2.0 2.0.1 x\n").peerClose();
  ASSERT_TRUE(socket.open().ok);
  EXPECT_EQ(3, socket.write(std::string("HI\n"), OnEagain::Fail).bytes);
  EXPECT_EQ("HELLO ", readOnce(socket, 100));
  // A smaller buffer leaves the rest of the step for the next read.
  EXPECT_EQ("2.0", readOnce(socket, 3));
  // The second reply has 12 bytes: 3 went to the read before, and these are the other 9.
  EXPECT_EQ(" 2.0.1 x\n", readOnce(socket, 100));
  EXPECT_EQ("", readOnce(socket, 100));
  EXPECT_EQ(0u, socket.remainingSteps());
  EXPECT_EQ("HI\n", socket.written());
}

TEST(ScriptedSocketTest, PartialWritesAndErrorsAtTheirStep) {
  ScriptedSocket socket;
  // Only 2 of the 7 bytes are taken. That is still a successful write, and the caller has to look
  // at the byte count to notice.
  socket.expectPartialWrite("PING 1\n", 2).failRead(Error(kErrorSystem, 104, "reset"));
  IoResult written = socket.write(std::string("PING 1\n"), OnEagain::Fail);
  EXPECT_TRUE(written.ok);
  EXPECT_EQ(2, written.bytes);
  char buffer[8];
  IoResult read = socket.read(buffer, sizeof buffer, OnEagain::Fail, TransferFlagsUse::Off);
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(104u, read.error.subCode());
}

TEST(ScriptedSocketTest, ReportsWhatTheScriptDidNotExpect) {
  // The macro wants exactly one failure that contains the text. allowUnusedSteps() keeps a step
  // left in the script from adding a second one.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedSocket socket;
        socket.expectWrite("HI\n");
        EXPECT_FALSE(socket.write(std::string("HO\n"), OnEagain::Fail).ok);
        socket.allowUnusedSteps();
      },
      "expects a write 'HI\\n'");
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedSocket socket;
        char buffer[4];
        EXPECT_FALSE(socket.read(buffer, sizeof buffer, OnEagain::Fail, TransferFlagsUse::Off).ok);
      },
      "after the end of the script");
  // Nothing is played here: the report comes when the socket is destroyed at the end of the block,
  // with both steps unused.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedSocket socket;
        socket.expectWrite("HI\n").reply("HELLO\n");
      },
      "2 unused step(s)");
}

TEST(ScriptedSocketTest, CallsAfterCloseFailWithoutUsingTheScript) {
  ScriptedSocket socket;
  socket.reply("late");
  // The reply is meant to stay unread, so its step must not be reported at the end.
  socket.allowUnusedSteps();
  ASSERT_TRUE(socket.open().ok);
  socket.close();
  char buffer[4];
  IoResult read = socket.read(buffer, sizeof buffer, OnEagain::Fail, TransferFlagsUse::Off);
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(kErrorNotOpen, read.error.code());
  // The read failed because the socket was closed and did not consume the reply.
  EXPECT_EQ(1u, socket.remainingSteps());
  EXPECT_FALSE(socket.isOpen());
}

}  // namespace
}  // namespace Quarn::Testing
