#include "support/platform/FakeSocketFactory.h"

#include <algorithm>
#include <cerrno>

namespace Quarn::Testing {

std::shared_ptr<ResolvedAddresses> FakeNameResolver::resolve(const std::string& host) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> guard(table_->mutex);
    hook = table_->onResolve;
  }
  if (hook) hook(host);
  std::lock_guard<std::mutex> guard(table_->mutex);
  table_->lookups.push_back(host);
  table_->ipv4Only.push_back(ipv4Only_);
  auto found = table_->hosts.find(host);
  if (found == table_->hosts.end()) {
    lastError_ = Error(kErrorResolve, 2, "Name or service not known");
    return nullptr;
  }
  return ResolvedAddresses::fromNumeric(found->second);
}

FakeSocketFactory::FakeSocketFactory() : table_(std::make_shared<FakeNameResolver::Table>()) {}

void FakeSocketFactory::addHost(const std::string& host,
                                const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> guard(table_->mutex);
  table_->hosts[host] = addresses;
}

void FakeSocketFactory::onResolve(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> guard(table_->mutex);
  table_->onResolve = std::move(hook);
}

void FakeSocketFactory::refuseAddress(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  refused_.push_back(address);
}

void FakeSocketFactory::setSocketMaker(SocketMaker maker) {
  std::lock_guard<std::mutex> guard(mutex_);
  maker_ = std::move(maker);
}

void FakeSocketFactory::failNextSockets(int count) {
  std::lock_guard<std::mutex> guard(mutex_);
  failures_ = count;
}

void FakeSocketFactory::queueConnection(std::shared_ptr<ScriptedConnection> connection) {
  std::lock_guard<std::mutex> guard(mutex_);
  connectSteps_.push_back(ConnectStep{std::move(connection), 0});
}

void FakeSocketFactory::queueConnectFailure(int error) {
  std::lock_guard<std::mutex> guard(mutex_);
  connectSteps_.push_back(ConnectStep{nullptr, error});
}

std::vector<FakeSocketFactory::ConnectionCall> FakeSocketFactory::connectionCalls() {
  std::lock_guard<std::mutex> guard(mutex_);
  return connectionCalls_;
}

std::vector<FakeSocketFactory::Call> FakeSocketFactory::calls() {
  std::lock_guard<std::mutex> guard(mutex_);
  return calls_;
}

std::vector<std::string> FakeSocketFactory::lookups() {
  std::lock_guard<std::mutex> guard(table_->mutex);
  return table_->lookups;
}

std::vector<bool> FakeSocketFactory::ipv4OnlyLookups() {
  std::lock_guard<std::mutex> guard(table_->mutex);
  return table_->ipv4Only;
}

std::shared_ptr<ISocket> FakeSocketFactory::make(
    Call call, const std::shared_ptr<ResolvedAddresses>& addresses) {
  if (addresses) {
    // Without an address text, call.address keeps its initial value, and that is what gets
    // compared with the refused list.
    TextResult text = addresses->currentAddressText();
    if (text.ok) call.address = text.text;
  }
  SocketMaker maker;
  bool refused = false;
  bool fail = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    maker = maker_;
    // Compared as exact text, so the refused address must be spelled as currentAddressText() gives
    // it.
    refused = std::find(refused_.begin(), refused_.end(), call.address) != refused_.end();
    // After failNextSockets(1), the next call skips the maker, returns no socket and is still
    // logged; the one after it proceeds normally.
    if (failures_ > 0) {
      --failures_;
      fail = true;
    }
  }
  if (!fail) {
    if (maker) {
      // The maker sees the call's settings and address, but the call is not in calls() yet. A
      // refused address has no effect here, so the maker must produce any refusal itself.
      call.socket = maker(call);
    } else {
      auto socket = std::make_shared<ScriptedSocket>();
      socket->setDestination(call.address, call.port);
      // Creation still succeeds for a refused address; the error appears when the socket is
      // opened, as with a real refused connection.
      if (refused) socket->setOpenResult(StatusResult::failure(Error::fromErrno(ECONNREFUSED)));
      call.socket = socket;
    }
  }
  std::lock_guard<std::mutex> guard(mutex_);
  calls_.push_back(call);
  return call.socket;
}

std::shared_ptr<ISocket> FakeSocketFactory::createSocket(
    std::shared_ptr<ResolvedAddresses> addresses, uint16_t port, uint8_t timeoutSeconds,
    uint32_t sendBufferSize, uint32_t receiveBufferSize) {
  Call call;
  call.port = port;
  call.timeoutSeconds = timeoutSeconds;
  call.sendBufferSize = sendBufferSize;
  call.receiveBufferSize = receiveBufferSize;
  return make(call, addresses);
}

std::shared_ptr<ISocket> FakeSocketFactory::createUdpSocket(
    std::shared_ptr<ResolvedAddresses> addresses, uint16_t port, uint8_t timeoutSeconds) {
  Call call;
  call.udp = true;
  call.port = port;
  call.timeoutSeconds = timeoutSeconds;
  return make(call, addresses);
}

// Gives null for any descriptor and logs nothing.
std::shared_ptr<ISocket> FakeSocketFactory::createSocketFromFd(int) { return nullptr; }

std::shared_ptr<INameResolver> FakeSocketFactory::createNameResolver() {
  ++resolvers_;
  return std::make_shared<FakeNameResolver>(table_);
}

InterfaceInfo FakeSocketFactory::getInterfaceInfo(const std::string&, uint16_t) {
  return InterfaceInfo();
}

ConnectionAttempt FakeSocketFactory::openConnection(ResolvedAddresses& addresses, uint16_t port,
                                                    uint32_t connectTimeoutMillis,
                                                    uint32_t receiveTimeoutMillis) {
  ConnectionCall call;
  const TextResult text = addresses.currentAddressText();
  if (text.ok) call.address = text.text;
  call.port = port;
  call.connectTimeoutMillis = connectTimeoutMillis;
  call.receiveTimeoutMillis = receiveTimeoutMillis;
  std::lock_guard<std::mutex> guard(mutex_);
  ConnectStep step;
  if (!connectSteps_.empty()) {
    step = connectSteps_.front();
    connectSteps_.pop_front();
  } else {
    step.connection = std::make_shared<ScriptedConnection>();
  }
  if (!text.ok && step.error == 0) step = ConnectStep{nullptr, EADDRNOTAVAIL};
  call.connection = step.connection;
  connectionCalls_.push_back(call);
  if (!step.connection) return ConnectionAttempt{nullptr, Error::fromErrno(step.error)};
  return ConnectionAttempt{step.connection, Error()};
}

}  // namespace Quarn::Testing
