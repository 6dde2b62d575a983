// The packet-loss side of the server: counts the numbered UDP "LOSS" datagrams
// of each client, answers "RECV" echoes for those that carry a send time, and
// gives the counts to the "PLOSS" queries of the TCP control connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/Threading.h"

namespace Quarn::LineServer {

class ConnectionLog;

struct LossCounts {
  uint64_t received = 0;  // every datagram counted, duplicates included
  uint64_t dupes = 0;
  int64_t maxId = -1;  // highest sequence number seen
};

// Which datagrams a control connection asks about: those of its test
// identifier, or, without one, those from its own address; `id` narrows the
// match to one client identifier (given with "ME").
struct LossQuery {
  std::string testId;
  std::string address;
  std::optional<int64_t> id;
};

class LossRegistry {
 public:
  // Counts one datagram and returns the counts of its client afterwards. Any thread.
  LossCounts record(const std::string& testId, const std::string& address, int64_t id,
                    int64_t sequence);
  // The counts summed over every client that matches. Any thread.
  LossCounts query(const LossQuery& query);
  // Forgets every client that matches ("INITPLOSS"). Any thread.
  void reset(const LossQuery& query);

 private:
  struct Client {
    LossCounts counts;
    std::vector<bool> seen;  // by sequence number, up to kMaxTracked
  };
  using Key = std::tuple<std::string, std::string, int64_t>;  // test id, address, client id
  static bool matches(const Key& key, const LossQuery& query);

  std::mutex mutex_;
  std::map<Key, Client> clients_;  // guarded by mutex_
};

// A parsed "LOSS <id> <sequence> <test id>[ <send time>]" datagram.
struct LossDatagram {
  int64_t id = 0;
  int64_t sequence = 0;
  std::string testId;
  std::optional<std::string> sendTime;  // digits as sent
};

// False for anything that is not such a datagram.
bool parseLossDatagram(const char* data, size_t size, LossDatagram& datagram);

// Serves one bound UDP socket until the process ends.
class UdpResponder : public Runnable {
 public:
  // A non-empty `echoTime` replaces the send time of every echo.
  UdpResponder(int fd, std::shared_ptr<LossRegistry> registry, std::shared_ptr<ConnectionLog> log,
               uint64_t dropEvery, std::string echoTime = "");

  // Runnable
  void run() override;

 private:
  int fd_;
  std::shared_ptr<LossRegistry> registry_;
  std::shared_ptr<ConnectionLog> log_;
  uint64_t dropEvery_;
  std::string echoTime_;
  uint64_t seen_ = 0;  // datagrams of this socket, for --udp-drop; its own thread only
};

}  // namespace Quarn::LineServer
