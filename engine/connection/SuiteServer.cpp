/*
 * Finds a usable address for a server once and shares the outcome. ResolverCache hands out one
 * SuiteServer per host and port; its first resolve() looks the name up, tries the addresses if the
 * server record asks for it, and stores state, addresses and report under the handle's lock. Later
 * callers read that outcome. A failed handle stays failed, so another attempt needs a new handle.
 */
#include "engine/connection/SuiteServer.h"

#include "platform/Logger.h"

namespace Quarn {

// The last entry decides: the final failed attempt, or no error after a success, since succeed()
// adds an entry without one.
Error AddressResolutionReport::getError() const {
  if (entries.empty()) return Error(kErrorNoAddress, "Empty resolution report");
  return entries.back().error;
}

SuiteServer::SuiteServer(std::shared_ptr<ILock> lock, std::shared_ptr<ISocketFactory> socketFactory,
                         std::shared_ptr<INameResolver> nameResolver, const Config::Server& server,
                         const SourceBinding& binding)
    : lock_(std::move(lock)),
      socketFactory_(std::move(socketFactory)),
      nameResolver_(std::move(nameResolver)),
      server_(server),
      binding_(binding) {}

uint32_t SuiteServer::succeed(const std::shared_ptr<ResolvedAddresses>& addresses) {
  state_ = kResolved;
  addresses_ = addresses;
  TextResult text = addresses->currentAddressText();
  report_.add(text.ok ? text.text : std::string(), Error());
  return state_;
}

uint32_t SuiteServer::fail(const Error& error) {
  state_ = kFailed;
  report_.add(std::string(), error);
  return state_;
}

uint32_t SuiteServer::resolve() {
  // Held throughout: a second caller waits for the first one's outcome.
  ScopedLock guard(lock_);
  if (state_ != kIdle) return state_;
  state_ = kResolving;
  if (server_.ipv4Only) nameResolver_->setIpv4Only(true);

  if (server_.host.empty()) return fail(Error(kErrorNoAddress, "Host name is empty."));
  std::shared_ptr<ResolvedAddresses> addresses = nameResolver_->resolve(server_.host);
  if (!addresses) return fail(nameResolver_->lastError());

  // Mode 0 makes no test connection: an address in the list is enough.
  if (server_.addressMode == 0) {
    if (addresses->current()) return succeed(addresses);
    return fail(Error(kErrorNoDestination, "Empty address list"));
  }

  // Ends after connectAttempts tries or when no address is left, whichever comes first. On success
  // next() is not called, so the shared list still stands at the address that opened.
  for (int attempt = 0; attempt < static_cast<int>(server_.connectAttempts); ++attempt) {
    if (!addresses->current()) break;
    StatusResult result = openSocket(addresses);
    if (result.ok) return succeed(addresses);
    TextResult text = addresses->currentAddressText();
    report_.add(text.ok ? text.text : std::string(), result.error);
    addresses->next();
  }
  // fail() is not used here: the tries have recorded their own errors, and a further entry would
  // replace the last of them in getError().
  state_ = kFailed;
  return state_;
}

uint32_t SuiteServer::getState() {
  ScopedLock guard(lock_);
  return state_;
}

std::shared_ptr<ResolvedAddresses> SuiteServer::getAddresses() {
  ScopedLock guard(lock_);
  return state_ == kResolved ? addresses_ : nullptr;
}

// Before an outcome exists the caller gets an empty report, whose getError() says so.
AddressResolutionReport SuiteServer::getReport() {
  ScopedLock guard(lock_);
  if (state_ == kResolved || state_ == kFailed) return report_;
  return AddressResolutionReport();
}

Config::Server SuiteServer::getServer() { return server_; }

StatusResult SuiteServer::openSocket(const std::shared_ptr<ResolvedAddresses>& addresses) {
  TextResult text = addresses->currentAddressText();
  writeLog(LogInfo, __LINE__, "Opening socket to '%s'", text.ok ? text.text.c_str() : "");
  // The system's buffer sizes: -1 as the factory's unsigned parameter.
  std::shared_ptr<ISocket> socket = socketFactory_->createSocket(
      addresses, server_.port, server_.timeoutSeconds, 4294967295u, 4294967295u);
  if (!socket) return StatusResult::failure(Error(kErrorSocket, "Cannot create socket"));
  socket->setSourceBinding(binding_);
  StatusResult result = socket->open();
  socket->close();
  return result;
}

ResolverCache::ResolverCache(std::shared_ptr<IThreadFactory> threadFactory,
                             std::shared_ptr<ISocketFactory> socketFactory,
                             const SourceBinding& binding)
    : threadFactory_(std::move(threadFactory)),
      socketFactory_(std::move(socketFactory)),
      binding_(binding),
      lock_(threadFactory_ ? threadFactory_->createLock() : nullptr) {}

// The lock covers look-up and creation, so two threads cannot make two handles for one key.
// Resolution happens later, outside this lock, so a slow host does not hold up others. A second
// record with the same host and port gets the first record's handle, with that record's time-out
// and attempts.
std::shared_ptr<SuiteServer> ResolverCache::get(const Config::Server& server) {
  const std::string key = server.host + ":" + std::to_string(server.port);
  ScopedLock guard(lock_);
  std::shared_ptr<SuiteServer>& handle = servers_[key];
  if (!handle) {
    handle = std::make_shared<SuiteServer>(threadFactory_ ? threadFactory_->createLock() : nullptr,
                                           socketFactory_, socketFactory_->createNameResolver(),
                                           server, binding_);
  }
  return handle;
}

}  // namespace Quarn
