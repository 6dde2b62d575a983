// A socket factory and name resolver that never touch the network: hosts resolve
// to the numeric addresses a test gives, sockets are scripted sockets (or
// whatever the test's maker returns), and connections are scripted connections.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/NameResolver.h"
#include "platform/Socket.h"
#include "support/platform/ScriptedConnection.h"
#include "support/platform/ScriptedSocket.h"

namespace Quarn::Testing {

// Resolves the hosts of its table; other hosts fail with code 26. The table may
// be shared by several resolvers of one factory.
class FakeNameResolver : public INameResolver {
 public:
  struct Table {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> hosts;  // guarded by mutex
    std::vector<std::string> lookups;                       // guarded by mutex; in call order
    std::vector<bool> ipv4Only;                             // guarded by mutex; per look-up
    std::function<void(const std::string&)> onResolve;      // called before each look-up
  };

  explicit FakeNameResolver(std::shared_ptr<Table> table) : table_(std::move(table)) {}

  // INameResolver
  std::shared_ptr<ResolvedAddresses> resolve(const std::string& host) override;

 private:
  std::shared_ptr<Table> table_;
};

class FakeSocketFactory : public ISocketFactory {
 public:
  // One createSocket or createUdpSocket call.
  struct Call {
    bool udp = false;
    std::string address;  // the current entry of the addresses handed in; empty if none
    uint16_t port = 0;
    uint8_t timeoutSeconds = 0;
    uint32_t sendBufferSize = 0;
    uint32_t receiveBufferSize = 0;
    std::shared_ptr<ISocket> socket;  // what the factory returned
  };
  using SocketMaker = std::function<std::shared_ptr<ISocket>(const Call&)>;
  // One openConnection call.
  struct ConnectionCall {
    std::string address;  // the current entry of the addresses handed in; empty if none
    uint16_t port = 0;
    uint32_t connectTimeoutMillis = 0;
    uint32_t receiveTimeoutMillis = 0;
    std::shared_ptr<ScriptedConnection> connection;  // empty when the connect failed
  };

  FakeSocketFactory();

  // `host` resolves to these numeric addresses, in order (an empty list resolves
  // to a result with no entry).
  void addHost(const std::string& host, const std::vector<std::string>& addresses);
  // Called (outside any factory lock) before every look-up, e.g. to hold it.
  void onResolve(std::function<void(const std::string&)> hook);
  // Sockets made for this address fail to open with "Connection refused".
  void refuseAddress(const std::string& address);
  // Replaces the default maker, which returns a fresh ScriptedSocket with an empty
  // script whose open succeeds unless its address is refused.
  void setSocketMaker(SocketMaker maker);
  // The next createSocket calls return no socket.
  void failNextSockets(int count);
  // What the next openConnection calls get, in order: a connection, or (with a
  // non-zero `error`) a failed connect with that errno. Once the queue is used
  // up, each call gets a connection whose peer closes at once.
  void queueConnection(std::shared_ptr<ScriptedConnection> connection);
  void queueConnectFailure(int error);

  std::vector<Call> calls();
  std::vector<ConnectionCall> connectionCalls();
  std::vector<std::string> lookups();
  // Whether each look-up asked for IPv4 only.
  std::vector<bool> ipv4OnlyLookups();
  int resolverCount() const { return resolvers_.load(); }

  // ISocketFactory
  std::shared_ptr<ISocket> createSocket(std::shared_ptr<ResolvedAddresses> addresses, uint16_t port,
                                        uint8_t timeoutSeconds, uint32_t sendBufferSize,
                                        uint32_t receiveBufferSize) override;
  std::shared_ptr<ISocket> createUdpSocket(std::shared_ptr<ResolvedAddresses> addresses,
                                           uint16_t port, uint8_t timeoutSeconds) override;
  std::shared_ptr<ISocket> createSocketFromFd(int fd) override;
  std::shared_ptr<INameResolver> createNameResolver() override;
  InterfaceInfo getInterfaceInfo(const std::string& host, uint16_t port) override;
  ConnectionAttempt openConnection(ResolvedAddresses& addresses, uint16_t port,
                                   uint32_t connectTimeoutMillis,
                                   uint32_t receiveTimeoutMillis) override;

 private:
  struct ConnectStep {
    std::shared_ptr<ScriptedConnection> connection;
    int error = 0;
  };

  std::shared_ptr<ISocket> make(Call call, const std::shared_ptr<ResolvedAddresses>& addresses);

  std::shared_ptr<FakeNameResolver::Table> table_;
  std::atomic<int> resolvers_{0};
  std::mutex mutex_;
  std::vector<Call> calls_;                      // guarded by mutex_
  std::vector<std::string> refused_;             // guarded by mutex_
  SocketMaker maker_;                            // guarded by mutex_
  int failures_ = 0;                             // guarded by mutex_
  std::deque<ConnectStep> connectSteps_;         // guarded by mutex_
  std::vector<ConnectionCall> connectionCalls_;  // guarded by mutex_
};

}  // namespace Quarn::Testing
