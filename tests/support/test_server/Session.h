// One TCP connection of the test server, served on a thread of its own: reads
// command lines, answers them in the client's encoding, moves download and
// upload data in large blocks, and plays the faults of the command line.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConnectionLog.h"
#include "LineCodec.h"
#include "Options.h"
#include "PacketLoss.h"
#include "UploadTallies.h"
#include "platform/Clock.h"
#include "platform/Threading.h"

namespace Quarn::LineServer {

// What every connection shares; made once by main.
struct ServerContext {
  Options options;
  std::shared_ptr<ISystemClock> clock;
  std::shared_ptr<IThreadFactory> threads;
  std::shared_ptr<ConnectionLog> log;
  std::shared_ptr<const std::vector<char>> downloadData;  // sent over and over for DOWNLOAD
  std::shared_ptr<UploadTallies> uploads;
  std::shared_ptr<LossRegistry> loss;
  std::shared_ptr<KeyRing> keys;
  std::atomic<uint64_t> faultsClaimed{0};  // connections that armed --close-after and --stall
  std::atomic<uint64_t> pingsAnswered{0};  // PING commands received, for --ping-delays
  std::atomic<bool> statsBroken{false};    // --stats-break-after has struck

  // True while --fault-limit leaves room for one more connection to arm the faults.
  bool claimFault() {
    return options.faultLimit == 0 || faultsClaimed.fetch_add(1) < options.faultLimit;
  }
};

class Session : public Runnable {
 public:
  // Takes ownership of the connected socket `fd`. `number` counts connections from 1.
  Session(std::shared_ptr<ServerContext> context, int fd, uint64_t number, std::string peer);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runnable
  void run() override;

 private:
  // Each returns false when the connection is to end.
  bool readLine(std::string& line);
  bool handleLine(const std::string& line);
  bool answer(const std::string& command, const std::vector<std::string>& words,
              const std::string& line);
  bool sendReply(const std::string& text);
  // Bytes without a line feed until the client gives up; always false.
  bool sendEndless();
  bool sendPlain(const std::string& text);
  bool sendBytes(const std::string& bytes);
  bool sendBytes(const char* data, size_t size);
  bool download(const std::vector<std::string>& words);
  bool upload(const std::vector<std::string>& words, const std::string& line);
  bool uploadStats(const std::vector<std::string>& words);
  bool skipPayload(uint64_t size, uint64_t& received, std::atomic<uint64_t>& tally);
  void startCounting();
  void stall();
  void paceReceive(uint64_t bytes);
  std::string plossReply();

  std::shared_ptr<ServerContext> context_;
  const Options& options_;
  int fd_;
  uint64_t number_;
  std::string peer_;  // the client's address, without port
  LineCodec codec_;
  std::string testId_;  // from the greeting

  // Received bytes, [inputBegin_, inputEnd_) not yet consumed. Left uninitialised,
  // so that a connection only commits the pages its data touch.
  std::unique_ptr<char[]> input_;
  size_t inputBegin_ = 0;
  size_t inputEnd_ = 0;

  bool faulty_;                   // the fault options apply to this connection
  bool counting_ = false;         // bytes count toward --close-after and --stall from here on
  bool armed_ = false;            // --close-after and --stall strike this connection
  uint64_t countedBytes_ = 0;     // sent since counting began
  uint64_t countedReceived_ = 0;  // upload payload received since counting began
  bool stalled_ = false;

  std::optional<int64_t> lossId_;  // client identifier given with "ME"

  uint64_t uploadedBytes_ = 0;  // UPLOAD command lines and payload received, logged at the close

  uint64_t paceStart_ = 0;  // monotonic microseconds when read pacing began; 0: not yet
  uint64_t pacedBytes_ = 0;
};

}  // namespace Quarn::LineServer
