// The engine's run context: the configuration read from the configuration
// document, the platform collaborators every suite needs, the document's server
// list and the outcome of server selection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/config/Suite.h"
#include "engine/measure/SuiteClock.h"
#include "engine/stats/ServerSelectionResult.h"
#include "platform/Socket.h"
#include "platform/SystemServices.h"
#include "platform/Threading.h"

namespace Quarn {

namespace Http {
class IFactory;
}

// The largest configuration document read, from the service or from a file: the
// real one is a few KiB.
constexpr size_t kMaxConfigDocumentBytes = 204800;

// Built and edited on the main thread before any suite runs; suites take copies of
// the configuration and shared pointers to the collaborators, so nothing here is
// locked. Copyable member by member.
class EngineContext {
 public:
  // Takes the system's thread factory, socket factory and accelerator device and
  // a monotonic suite clock over its clock, installs a DefaultLogger as the
  // engine logger when none is installed, then reads the document with
  // parseEngineConfig; an empty text reads nothing.
  EngineContext(const SystemServices& services, const std::string& document);
  // Takes the collaborators as given and reads nothing (tests, and callers that
  // bring their own platform). Suites made from it probe no accelerator device
  // unless one is given.
  EngineContext(std::shared_ptr<IThreadFactory> threadFactory,
                std::shared_ptr<SuiteClock> suiteClock,
                std::shared_ptr<ISocketFactory> socketFactory,
                std::shared_ptr<Http::IFactory> requestFactory = nullptr,
                std::shared_ptr<IAcceleratorDevice> acceleratorDevice = nullptr);

  // Reads the engine part of a configuration document: the suite record from the
  // keys below "suite", and each child of "servers" appended to the server list as
  // soon as it is read. Returns false, keeping the suite record, for an empty text,
  // text that is no JSON or a document without "servers" (logged as a warning). A
  // connection-strategy error cannot be run: it is logged and ends the process
  // through fatalError ("ConfigurationError", status 2).
  bool parseEngineConfig(const std::string& document);
  bool isParsed() const { return parsed_; }

  // The configuration of one suite: a copy of the suite record with a fresh test
  // identifier and, after a selection that found servers, the selected servers in
  // selection order.
  Config::Suite makeSuiteConfig() const;

  // The suite record; the runner edits it in place.
  Config::Suite& getSuite() { return suite_; }
  const Config::Suite& getSuite() const { return suite_; }

  // The servers of every document read so far, in document order.
  const std::vector<Config::Server>& getServers() const { return servers_; }
  const std::shared_ptr<IThreadFactory>& getThreadFactory() const { return threadFactory_; }
  const std::shared_ptr<SuiteClock>& getSuiteClock() const { return suiteClock_; }
  const std::shared_ptr<ISocketFactory>& getSocketFactory() const { return socketFactory_; }
  const std::shared_ptr<Http::IFactory>& getRequestFactory() const { return requestFactory_; }
  const std::shared_ptr<IAcceleratorDevice>& getAcceleratorDevice() const {
    return acceleratorDevice_;
  }
  void setRequestFactory(std::shared_ptr<Http::IFactory> requestFactory) {
    requestFactory_ = std::move(requestFactory);
  }

  const ServerSelectionResult& getServerSelectionResult() const { return serverSelectionResult_; }
  // Called by server selection when it finishes, and by the runner when the server
  // is given on the command line.
  void setServerSelectionResult(const ServerSelectionResult& result);

 private:
  Config::Suite suite_;
  std::shared_ptr<IThreadFactory> threadFactory_;
  std::shared_ptr<SuiteClock> suiteClock_;
  std::shared_ptr<ISocketFactory> socketFactory_;
  bool parsed_ = false;
  std::vector<Config::Server> servers_;
  ServerSelectionResult serverSelectionResult_;
  std::shared_ptr<Http::IFactory> requestFactory_;
  std::shared_ptr<IAcceleratorDevice> acceleratorDevice_;
};

}  // namespace Quarn
