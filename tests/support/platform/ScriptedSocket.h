// A socket that plays a script of the line protocol: the writes it expects and the
// reads it answers with, in order. A write that differs from the script, a call
// past the script's end and steps left unused when the socket is destroyed all
// fail the running test.
//
//   auto socket = std::make_shared<ScriptedSocket>();
//   socket->expectWrite("HI\n").reply("HELLO 2.11 2.11.3 build\n");
//
// Reads hand out a step's bytes in order; a read with a smaller buffer leaves the
// rest of the step for the next read, and two reply() steps make one reply that
// arrives in two reads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Socket.h"

namespace Quarn::Testing {

class ScriptedSocket : public ISocket {
 public:
  using WriteMatcher = std::function<bool(const std::string& written)>;
  using ReplyMaker = std::function<std::string()>;

  ScriptedSocket() = default;
  // Checks that the whole script was used (unless allowUnusedSteps was called).
  ~ScriptedSocket() override;
  ScriptedSocket(const ScriptedSocket&) = delete;
  ScriptedSocket& operator=(const ScriptedSocket&) = delete;

  // Script steps; each returns the socket for chaining.
  // The next write must carry exactly these bytes; it is taken whole.
  ScriptedSocket& expectWrite(const std::string& bytes);
  // The next write must carry these bytes; only `accepted` of them are taken.
  ScriptedSocket& expectPartialWrite(const std::string& bytes, int64_t accepted);
  // The next write must satisfy the matcher (for encoded lines); it is taken whole.
  ScriptedSocket& expectWriteMatching(const std::string& description, WriteMatcher matcher);
  // The next write fails with this error.
  ScriptedSocket& failWrite(const Error& error);
  // The next read returns these bytes (over several reads if the buffer is smaller).
  ScriptedSocket& reply(const std::string& bytes);
  // As reply, with bytes made when the read arrives (e.g. enciphered with a key
  // that an earlier write established).
  ScriptedSocket& replyWith(const std::string& description, ReplyMaker maker);
  // The next read reports the peer's close (0 bytes, ok).
  ScriptedSocket& peerClose();
  // The next read fails with this error.
  ScriptedSocket& failRead(const Error& error);
  // The next read or write blocks until close() is called, then fails as a
  // closed socket does ("Socket not open").
  ScriptedSocket& blockUntilClosed();

  // Steps the test deliberately leaves unused do not fail it.
  void allowUnusedSteps();

  // What open() returns; success by default.
  void setOpenResult(const StatusResult& result);
  // Where unacknowledgedBytes() gets its answer, asked at each call (outside the
  // socket's lock, so it may call remainingSteps()); without one the socket
  // cannot tell (-1).
  void setUnacknowledgedBytes(std::function<int64_t()> source);
  // Where tcpCounters() gets its answer, in the same way; without one it knows nothing.
  void setTcpCounters(std::function<TcpCounters()> source);
  // Where unreadBytes() gets its answer, in the same way; without one the socket
  // cannot tell (-1).
  void setUnreadBytes(std::function<int64_t()> source);
  // The same, answered by arrivedBytes() while the socket is open.
  void reportArrivedBytes();
  void setDestination(const std::string& address, uint16_t port);
  // The same, with one answer while the socket is open (-1 once it is closed).
  void setUnacknowledged(int64_t bytes);

  // Observations.
  int openCount();
  int closeCount();
  // Every byte that any write took, in order.
  std::string written();
  // The bytes of the canned reads at the front of the script (reply() steps, not
  // replyWith() ones): what is there to read before the peer says more.
  int64_t arrivedBytes();
  size_t remainingSteps();
  uint8_t transferFlags();
  SourceBinding sourceBinding();
  // Blocks until a call waits in a blockUntilClosed step (false after 10 s).
  bool waitUntilBlocked();

  // ISocket
  std::string destinationAddress() override;
  uint16_t port() override;
  bool isOpen() override;
  bool isConnected() override;
  StatusResult open() override;
  IoResult read(void* buffer, size_t length, OnEagain tolerateEagain,
                TransferFlagsUse useTransferFlags) override;
  IoResult write(const void* data, size_t length, OnEagain tolerateEagain,
                 TransferFlagsUse useTransferFlags) override;
  using ISocket::read;
  using ISocket::write;
  void setSourceBinding(const SourceBinding& binding) override;
  void setTransferFlags(uint8_t flags) override;
  int64_t unacknowledgedBytes() override;
  TcpCounters tcpCounters() override;
  int64_t unreadBytes() override;
  void close() override;
  int fd() override;

 private:
  enum class Kind {
    Write,
    WriteMatching,
    WriteError,
    Read,
    ReadLater,
    PeerClose,
    ReadError,
    Block
  };
  struct Step {
    Kind kind;
    std::string bytes;  // expected write or canned read
    std::string description;
    int64_t accepted = -1;  // bytes a write takes; -1 for all
    WriteMatcher matcher;
    ReplyMaker maker;
    Error error;
  };

  ScriptedSocket& add(Step step);
  // Fails the test and returns an error result for a call that the script does not expect.
  IoResult unexpected(const std::string& what, std::unique_lock<std::mutex>& guard);
  IoResult blockUntilClose(std::unique_lock<std::mutex>& guard);
  static std::string describe(const Step& step);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Step> steps_;                             // guarded by mutex_
  size_t stepNumber_ = 0;                              // guarded by mutex_; steps used so far
  std::string written_;                                // guarded by mutex_
  StatusResult openResult_ = StatusResult::success();  // guarded by mutex_
  std::string destination_ = "127.0.0.1";              // guarded by mutex_
  uint16_t port_ = 8080;                               // guarded by mutex_
  int openCount_ = 0;                                  // guarded by mutex_
  int closeCount_ = 0;                                 // guarded by mutex_
  int blocked_ = 0;                          // guarded by mutex_; calls waiting in a Block step
  bool open_ = false;                        // guarded by mutex_
  bool closed_ = false;                      // guarded by mutex_
  bool allowUnused_ = false;                 // guarded by mutex_
  std::function<int64_t()> unacknowledged_;  // guarded by mutex_
  std::function<TcpCounters()> counters_;    // guarded by mutex_
  std::function<int64_t()> unread_;          // guarded by mutex_
};

// Printable form of protocol bytes: control and high bytes as \xNN, a line feed as \n.
std::string printableBytes(const std::string& bytes);

}  // namespace Quarn::Testing
