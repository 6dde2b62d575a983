// A test server as the connections of one suite see it: its host is resolved once,
// its addresses optionally tested by connecting, and the outcome kept for the
// rest of the suite. The resolver cache holds one per distinct host and port.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/config/Server.h"
#include "platform/Error.h"
#include "platform/NameResolver.h"
#include "platform/Socket.h"
#include "platform/Threading.h"
#include "platform/Url.h"

namespace Quarn {

// The attempts of one resolution, in the order they happened.
class AddressResolutionReport {
 public:
  struct ReportEntry {
    std::string address;  // empty when the failure came before any address
    Error error;          // code 30 for the attempt that succeeded
  };

  void add(const std::string& address, const Error& error) { entries.push_back({address, error}); }
  bool empty() const { return entries.empty(); }
  // The last attempt's error, or 14 "Empty resolution report" without any attempt.
  Error getError() const;

  std::vector<ReportEntry> entries;
};

class SuiteServer {
 public:
  enum State : uint32_t {
    kIdle = 0,
    kResolving = 1,  // only ever seen inside resolve(), under the lock
    kResolved = 2,
    kFailed = 3,
  };

  // `binding` is the suite's source binding, which the address probe uses too, so
  // that no connection of the run leaves through another interface.
  SuiteServer(std::shared_ptr<ILock> lock, std::shared_ptr<ISocketFactory> socketFactory,
              std::shared_ptr<INameResolver> nameResolver, const Config::Server& server,
              const SourceBinding& binding = SourceBinding());
  virtual ~SuiteServer() = default;

  // Resolves the host and, unless the record's addressMode is 0, finds the first
  // address that accepts a connection, once; later calls return the outcome at
  // once. Concurrent callers wait for the first one's outcome. Any thread.
  uint32_t resolve();
  uint32_t getState();
  // Positioned at the address to use; empty unless resolved.
  std::shared_ptr<ResolvedAddresses> getAddresses();
  // A copy once resolved or failed; empty before.
  AddressResolutionReport getReport();
  Config::Server getServer();

  // One test connection to the addresses' current entry, closed again at once.
  virtual StatusResult openSocket(const std::shared_ptr<ResolvedAddresses>& addresses);

 private:
  uint32_t succeed(const std::shared_ptr<ResolvedAddresses>& addresses);
  uint32_t fail(const Error& error);

  const std::shared_ptr<ILock> lock_;
  const std::shared_ptr<ISocketFactory> socketFactory_;
  const std::shared_ptr<INameResolver> nameResolver_;  // guarded by lock_
  const Config::Server server_;
  const SourceBinding binding_;
  uint32_t state_ = kIdle;                        // guarded by lock_
  std::shared_ptr<ResolvedAddresses> addresses_;  // guarded by lock_
  AddressResolutionReport report_;                // guarded by lock_
};

// One server handle per host and port, shared by every connection of a suite.
class ResolverCache {
 public:
  ResolverCache(std::shared_ptr<IThreadFactory> threadFactory,
                std::shared_ptr<ISocketFactory> socketFactory,
                const SourceBinding& binding = SourceBinding());

  // The handle of the record's host and port, made on first use. Records that
  // differ in anything else share it. Any thread.
  std::shared_ptr<SuiteServer> get(const Config::Server& server);

 private:
  const std::shared_ptr<IThreadFactory> threadFactory_;
  const std::shared_ptr<ISocketFactory> socketFactory_;
  const SourceBinding binding_;
  const std::shared_ptr<ILock> lock_;
  std::map<std::string, std::shared_ptr<SuiteServer>> servers_;  // guarded by lock_
};

}  // namespace Quarn
