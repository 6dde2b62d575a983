/*
 * Pins down how an Error is made, compared, copied, moved, logged and described, and how the
 * result records carry one. An Error holds a code, a sub-code, a message and a list of shared
 * causes, whose first entry is what cause() returns. The factories turn errno and getaddrinfo
 * codes into that form, and the later tests use them to build causes.
 */
#include "platform/Error.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

#include "support/platform/CaptureLogger.h"

namespace Quarn {
namespace {

TEST(ErrorTest, DefaultIsNoError) {
  Error error;
  EXPECT_FALSE(error.isError());
  // The no-error state has code 30, not 0; code 0 is used below with a message of its own.
  EXPECT_EQ(error.code(), 30u);
  EXPECT_EQ(error.subCode(), 0u);
  EXPECT_EQ(error.message(), "");
  EXPECT_FALSE(error.cause());
  EXPECT_TRUE(error.causes().empty());
  EXPECT_EQ(error, Error());
}

TEST(ErrorTest, Factories) {
  struct Case {
    const char* name;
    Error error;
    uint32_t code;
    uint32_t subCode;
    std::string message;
  };
  // errno is set right before each factory that reads it, and both errors are made ahead of the
  // table, as any call in between could overwrite it.
  errno = ETIMEDOUT;
  Error gaiSystem = Error::fromGaiError(EAI_SYSTEM);
  errno = EPIPE;
  Error lastErrno = Error::fromLastErrno();
  // Code 25 marks errno values and 26 resolver codes, while a zero from either becomes 29.
  // EAI_SYSTEM means that the reason is in errno, so it ends up as 25. Resolver codes are negative
  // in glibc: EAI_NONAME, -2, is kept as 4294967294 in the unsigned sub-code.
  const Case cases[] = {
      {"errno 0", Error::fromErrno(0), 29, 0, "Unknown error"},
      {"ECONNREFUSED", Error::fromErrno(ECONNREFUSED), 25, 111, "Connection refused"},
      {"last errno", lastErrno, 25, EPIPE, "Broken pipe"},
      {"gai 0", Error::fromGaiError(0), 29, 0, "Unknown error"},
      {"EAI_NONAME", Error::fromGaiError(EAI_NONAME), 26, static_cast<uint32_t>(EAI_NONAME),
       gai_strerror(EAI_NONAME)},
      {"EAI_AGAIN", Error::fromGaiError(EAI_AGAIN), 26, static_cast<uint32_t>(EAI_AGAIN),
       gai_strerror(EAI_AGAIN)},
      {"EAI_SYSTEM reads errno", gaiSystem, 25, ETIMEDOUT, "Connection timed out"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.name;
    EXPECT_EQ(c.error.subCode(), c.subCode) << c.name;
    EXPECT_EQ(c.error.message(), c.message) << c.name;
    EXPECT_TRUE(c.error.isError()) << c.name;
  }
}

TEST(ErrorTest, ComparisonIgnoresCauses) {
  Error cause(25, 111, "Connection refused");
  EXPECT_EQ(Error(17, "Cannot open socket", cause), Error(17, "Cannot open socket"));
  EXPECT_EQ(Error(17, "x", cause), Error(17, "x", Error(21, "other")));
  // Each of these pairs differs in a single field, so code, sub-code and message are each shown to
  // count.
  EXPECT_NE(Error(25, 1, "same"), Error(25, 2, "same"));
  EXPECT_NE(Error(25, 1, "same"), Error(26, 1, "same"));
  EXPECT_NE(Error(25, 1, "same"), Error(25, 1, "other"));
}

TEST(ErrorTest, CauseConstructors) {
  Error cause(25, 111, "Connection refused");
  Error single(17, 3, "Cannot open socket", cause);
  EXPECT_EQ(single.subCode(), 3u);
  ASSERT_EQ(single.causes().size(), 1u);
  // This compares pointers: cause() must be the very object at the front of the list. The next
  // line compares values.
  EXPECT_EQ(single.cause(), single.causes().front());
  EXPECT_EQ(*single.cause(), cause);

  Error none(0, "Latency test failed", std::list<Error>{});
  EXPECT_FALSE(none.cause());
  EXPECT_TRUE(none.causes().empty());

  Error three(0, "Latency test failed", {Error(1, "a"), Error(2, "b"), Error(3, "c")});
  ASSERT_EQ(three.causes().size(), 3u);
  EXPECT_EQ(three.cause(), three.causes().front());
  // The causes keep the order in which they were given.
  EXPECT_EQ(three.cause()->message(), "a");
  EXPECT_EQ(three.causes().back()->message(), "c");
  EXPECT_EQ(three.subCode(), 0u);
}

TEST(ErrorTest, CopiesShareCausesAndMovesTakeThem) {
  Error original(0, "Latency test failed", {Error(1, "a"), Error(2, "b")});
  Error copy = original;
  EXPECT_EQ(copy.cause().get(), original.cause().get());
  EXPECT_EQ(copy.causes().back().get(), original.causes().back().get());

  // Starts with a cause of its own, which the assignment must replace; appending would give three.
  Error assigned(17, "x", Error(5, "y"));
  assigned = original;
  EXPECT_EQ(assigned.causes().size(), 2u);
  EXPECT_EQ(assigned.cause().get(), original.cause().get());

  // The address is noted before the move, since `original` has no causes afterwards. Finding it
  // again in `moved` shows that the cause was handed over, not copied.
  const Error* firstCause = original.cause().get();
  Error moved = std::move(original);
  EXPECT_EQ(moved.cause().get(), firstCause);
  EXPECT_EQ(moved.message(), "Latency test failed");
  EXPECT_TRUE(original.causes().empty());  // NOLINT(bugprone-use-after-move)

  Error target;
  target = std::move(moved);
  EXPECT_EQ(target.causes().size(), 2u);
  EXPECT_TRUE(moved.causes().empty());  // NOLINT(bugprone-use-after-move)
}

TEST(ErrorTest, LogHelpers) {
  {
    // The block destroys the capturing logger before the second half of the test replaces the
    // engine logger itself.
    Testing::ScopedCaptureLogger logger;
    Error::fromErrno(ECONNREFUSED).logWarning("Connect failed");
    // With an empty prefix the level's own word, "Warning" or "Error", takes its place.
    Error(17, "Timeout occurred in connect.").logWarning("");
    Error(26, static_cast<uint32_t>(EAI_NONAME), "bad").logError("");
    auto lines = logger->lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, LogWarning);
    EXPECT_EQ(lines[0].message, "Connect failed: [111] Connection refused");
    EXPECT_EQ(lines[1].message, "Warning: [0] Timeout occurred in connect.");
    EXPECT_EQ(lines[2].level, LogError);
    // The sub-code is printed as a signed number, so 4294967294 reads as the resolver's -2 again.
    EXPECT_EQ(lines[2].message, "Error: [-2] bad");
  }
  // Without an engine logger nothing is written and nothing breaks.
  std::shared_ptr<ILogger> previous = getEngineLogger();
  setEngineLogger(nullptr);
  Error(25, 1, "x").logError("quiet");
  // The earlier logger is put back because it is shared by the whole process and later tests may
  // log.
  setEngineLogger(previous);
}

TEST(ErrorTest, ResultRecords) {
  StatusResult status = StatusResult::success(7);
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.status, 7);
  EXPECT_FALSE(status.error.isError());
  StatusResult failed = StatusResult::failure(Error(17, "Cannot create socket"));
  EXPECT_FALSE(failed.ok);
  // A failure leaves the number at 0, so callers must look at `ok` to tell it from a success that
  // carries 0.
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(failed.error.code(), 17u);

  // Larger than 32 bits can hold, so a narrowed byte count would show.
  IoResult io = IoResult::success(5000000000);
  EXPECT_TRUE(io.ok);
  EXPECT_EQ(io.bytes, 5000000000);
  IoResult ioFailed = IoResult::failure(Error::fromErrno(EAGAIN));
  EXPECT_FALSE(ioFailed.ok);
  EXPECT_EQ(ioFailed.bytes, 0);

  TextResult text = TextResult::failure(Error(14, "No address available"));
  EXPECT_FALSE(text.ok);
  EXPECT_EQ(text.text, "");
  EXPECT_EQ(TextResult::success("::1").text, "::1");
}

TEST(ErrorTest, DescribeFillsTheSlotThatAMessageLeavesForItsCause) {
  struct Case {
    const char* name;
    Error error;
    const char* described;
  };
  // A message ending in ": " is completed with the description of its cause, and that works in
  // depth: "Bad reply: " first takes "closed", then "Cannot read: " takes "Bad reply: closed".
  // EAGAIN, which a socket read gives when its time limit passes, is worded "Timed out" instead of
  // the system's text. A message without the slot stays as it is, even with a cause.
  const Case cases[] = {
      {"errno cause", Error(3, 0, "Cannot read: ", Error::fromErrno(ECONNRESET)),
       "Cannot read: Connection reset by peer"},
      {"closed", Error(3, 0, "Cannot read: ", Error(21, "Connection closed by the server")),
       "Cannot read: Connection closed by the server"},
      {"time-out", Error(4, 0, "Cannot read: ", Error::fromErrno(EAGAIN)),
       "Cannot read: Timed out"},
      {"cause with a slot of its own",
       Error(9, 0, "Cannot read: ", Error(1, 0, "Bad reply: ", Error(21, "closed"))),
       "Cannot read: Bad reply: closed"},
      {"no cause", Error(3, "Cannot read: "), "Cannot read: no cause known"},
      {"message without a slot keeps its cause out",
       Error(0, "Latency test failed", Error::fromErrno(ECONNRESET)), "Latency test failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.describe(), c.described) << c.name;
}

}  // namespace
}  // namespace Quarn
