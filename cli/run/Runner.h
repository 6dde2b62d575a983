// One test run from start to end: the set-up (HTTP client, configuration,
// outputter, the event handler), then the server choice, the tests, the result
// upload and the final output.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cli/config/AppConfiguration.h"
#include "cli/config/Configuration.h"
#include "cli/report/TestResult.h"
#include "engine/config/Server.h"
#include "engine/suite/EngineContext.h"
#include "platform/SystemServices.h"
#include "platform/http/ClientConfig.h"
#include "platform/http/Request.h"

namespace Quarn::Tachymark {

class AppEventHandler;
class IEventListener;
class Options;

// The configured server named on the command line: the first whose id equals
// the given id (when one was given), else whose host equals the given host
// without regard to case. Null when none matches.
const Config::Server* findSpecifiedServer(const std::vector<Config::Server>& servers,
                                          const Config::Server& specified);

// One per process, on main's stack; used on the main thread only. Every fatal
// error of the run ends the process from where it happens.
class Runner {
 public:
  // The runner's view of the process, replaceable in tests.
  struct Environment {
    std::function<MachineIdentity()> machineIdentity;  // the configuration URL's query
    ConfigFetcher::Environment fetcher;
    SystemServices services;      // the HTTP requests' threads; the engine's collaborators
    std::ostream* out = nullptr;  // the title line
  };
  static Environment systemEnvironment(const SystemServices& services);

  // The whole set-up of the run: decorates `configUrl` with the machine's query,
  // downloads and checks the configuration (status 2 without a usable one, 429
  // at the service's rate limit), makes the outputter of the format option or
  // `defaultFormat` (status 1 for an unknown name) and hands over to the event
  // handler (the server list, the consent). `options` outlives the runner.
  Runner(const std::string& configUrl, const Options* options,
         std::shared_ptr<AppEventHandler> eventHandler, const std::string& defaultFormat,
         Environment environment);
  virtual ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Chooses the server, runs the tests (TCP, or the HTTP fallback test for a
  // server with a URL), uploads the result and prints the final output.
  void run();

 private:
  void setup();
  void selectServer();
  // Server selection by latency over the configured candidates.
  void selectAutomatically();
  int runTests();
  int runTcpTestSuite();
  int runHttpTestSuite();
  // The result upload comes here, between the tests and the final output.
  void saveResult();

  Environment environment_;
  bool useHttp_ = false;
  AppConfiguration appConfig_;
  // Owns libcurl's global state: made first, released last.
  std::shared_ptr<Http::ClientConfig> clientConfig_;
  std::shared_ptr<Http::IFactory> requestFactory_;
  std::shared_ptr<AppEventHandler> eventHandler_;
  ConfigFetcher configFetcher_;
  std::string configUrl_;
  Config::Server specifiedServer_;
  std::shared_ptr<IEventListener> outputter_;
  Result::TestResult testResult_;
  const Options* options_;
  std::string format_;
  EngineContext engineContext_;
};

}  // namespace Quarn::Tachymark
