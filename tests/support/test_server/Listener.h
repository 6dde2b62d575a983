// Binding the server's loopback sockets and accepting its TCP connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Threading.h"

namespace Quarn::LineServer {

struct ServerContext;

struct BoundSockets {
  uint16_t port = 0;
  std::vector<int> tcp;  // listening (or, with --refuse, bound only)
  std::vector<int> udp;
};

// Binds a TCP and a UDP socket with one port number on every address. With
// port 0 the kernel chooses the TCP port and the UDP bind follows it; when
// that number is taken for UDP the whole set is tried again. False with
// `error` set when the sockets cannot be had.
bool bindSockets(const std::vector<std::string>& addresses, uint16_t port, bool listenTcp,
                 BoundSockets& sockets, std::string& error);

// Accepts connections on one listening socket and starts a session thread for
// each, until the process ends.
class Acceptor : public Runnable {
 public:
  Acceptor(int fd, std::shared_ptr<ServerContext> context,
           std::shared_ptr<std::atomic<uint64_t>> connectionCount,
           std::shared_ptr<IThreadFactory> threads);

  // Runnable
  void run() override;

 private:
  int fd_;
  std::shared_ptr<ServerContext> context_;
  std::shared_ptr<std::atomic<uint64_t>> connectionCount_;  // shared by every acceptor
  std::shared_ptr<IThreadFactory> threads_;
};

}  // namespace Quarn::LineServer
