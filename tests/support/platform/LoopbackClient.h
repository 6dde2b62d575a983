// A raw TCP or UDP client on loopback for tests that speak to a server byte
// by byte, without the engine's socket layer. Every read waits at most its
// time-out, so a silent peer fails the test instead of hanging it.
#pragma once

#include <cstdint>
#include <string>

#include "support/platform/Deadline.h"

namespace Quarn::Testing {

class LoopbackClient {
 public:
  enum class Transport { Tcp, Udp };

  // Connects at once; check connected() or connectError().
  LoopbackClient(uint16_t port, Transport transport = Transport::Tcp,
                 const std::string& address = "127.0.0.1");
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int connectError() const { return connectError_; }  // errno of the failed connect

  // Writes every byte (one datagram for UDP).
  bool send(const std::string& bytes);
  // One line up to and including its '\n'; empty when the peer closed, failed
  // or stayed silent for `timeoutMillis`.
  std::string readLine(int timeoutMillis = kEventWaitMillis);
  // Exactly `size` bytes, fewer when the peer closed or stayed silent. Bytes
  // are counted and dropped unless `kept` is given.
  size_t readBytes(size_t size, std::string* kept = nullptr, int timeoutMillis = kEventWaitMillis);
  // One datagram; empty on time-out.
  std::string readDatagram(int timeoutMillis = kEventWaitMillis);
  // True when the peer closes (or resets) the connection within `timeoutMillis`;
  // bytes that arrive before are dropped.
  bool waitForClose(int timeoutMillis = kEventWaitMillis);
  // The command and reply: send, then readLine.
  std::string exchange(const std::string& bytes, int timeoutMillis = kEventWaitMillis);

 private:
  // Fills buffer_ with more bytes; false on close, error or time-out.
  bool fill(int timeoutMillis);

  int fd_ = -1;
  int connectError_ = 0;
  std::string buffer_;  // received and not yet consumed
};

}  // namespace Quarn::Testing
