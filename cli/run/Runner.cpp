/*
 * Drives a run in two phases that share the engine context, the application configuration and the
 * test result. Construction leaves a loaded configuration and an outputter behind, and run()
 * relies on both without checking them again. The server choice must come before the tests,
 * because it stores the selection that the engine reads and sets useHttp_, which picks the test
 * suite. Errors found in set-up and selection go through fatalError, which does not return, so the
 * code after such a check may take its condition as met.
 */
#include "cli/run/Runner.h"

#include <iostream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/ptree.hpp>

#include "cli/fallback/HttpFallbackFlows.h"
#include "cli/options/Options.h"
#include "cli/output/OutputterFactory.h"
#include "cli/report/IEventListener.h"
#include "cli/run/AppEventHandler.h"
#include "cli/run/ServerSelectionListener.h"
#include "cli/run/TCPTest.h"
#include "cli/system/Version.h"
#include "cli/upload/ResultSaver.h"
#include "engine/config/StatisticType.h"
#include "engine/selection/ServerSelection.h"
#include "platform/Logger.h"
#include "platform/Process.h"
#include "platform/http/CurlRequestFactory.h"
#include "tachymark/BuildSettings.h"

namespace Quarn::Tachymark {

namespace {

const char* const kTitleFormat = "human-readable";
const char* const kArgumentSelection = "ArgPref";

Http::ClientIdentity clientIdentity() {
  return Http::ClientIdentity{getProgramName(), getAppType(), "linux", BuildSettings::kTargetArch,
                              getFullVersion()};
}

}  // namespace

const Config::Server* findSpecifiedServer(const std::vector<Config::Server>& servers,
                                          const Config::Server& specified) {
  // An id of 1 or more takes precedence: with id 7 and a host both given, only id 7 is looked for
  // and the host is ignored. Any lower id means that none was given.
  const bool byId = specified.id >= 1;
  for (const Config::Server& server : servers) {
    if (byId ? server.id == specified.id : boost::algorithm::iequals(server.host, specified.host)) {
      // Points into `servers`, so it is valid only while that vector is alive and unchanged;
      // selectServer copies the server at once.
      return &server;
    }
  }
  return nullptr;
}

Runner::Environment Runner::systemEnvironment(const SystemServices& services) {
  // The lambda keeps its own reference to the socket factory, so it can still be called after
  // `services` is gone.
  const std::shared_ptr<ISocketFactory> sockets = services.sockets;
  return Environment{[sockets] { return currentMachineIdentity(*sockets); },
                     ConfigFetcher::systemEnvironment(services), services, &std::cout};
}

// Members are initialised in the order of their declaration in the class, and this list depends on
// it: environment_ and clientConfig_ must exist before requestFactory_, and that before
// configFetcher_. `environment` has been moved from by then, so later initialisers read
// environment_ instead. `options` is dereferenced here and must not be null.
Runner::Runner(const std::string& configUrl, const Options* options,
               std::shared_ptr<AppEventHandler> eventHandler, const std::string& defaultFormat,
               Environment environment)
    : environment_(std::move(environment)),
      appConfig_(readAppConfiguration(boost::property_tree::ptree())),
      clientConfig_(std::make_shared<Http::ClientConfig>(clientIdentity())),
      requestFactory_(
          std::make_shared<Http::CurlRequestFactory>(clientConfig_, environment_.services.threads)),
      eventHandler_(std::move(eventHandler)),
      configFetcher_(requestFactory_, environment_.fetcher),
      configUrl_(configUrl),
      specifiedServer_(options->getSpecifiedServer()),
      options_(options),
      format_(options->getFormat(defaultFormat)),
      engineContext_(environment_.services, std::string()) {
  engineContext_.setRequestFactory(requestFactory_);
  // Must precede setup(), which downloads from this URL. The machine identity is gathered here,
  // once per runner.
  configUrl_ = decorateConfigUrl(configUrl_, specifiedServer_, environment_.machineIdentity());
  setup();
}

Runner::~Runner() = default;

void Runner::setup() {
  if (!eventHandler_) {
    fatalError("ConfigurationError", "Could not retrieve or read configuration", "Configuration");
  }
  // The request factory shares this client configuration, so the handler changes it before the
  // first download.
  eventHandler_->configureRequests(*clientConfig_);
  const bool ok = loadConfiguration(configFetcher_, configUrl_, appConfig_, engineContext_);
  // From here on log lines go to the outputter.
  outputter_ =
      createOutputter(*options_, format_, appConfig_, consoleOutput(environment_.services));
  // A failed load does not stop the outputter from being created; both outcomes are judged
  // together here. run() later uses outputter_ without a null check and depends on this call.
  validateConfiguration(ok && outputter_, engineContext_);
  eventHandler_->onConfigurationLoaded(engineContext_, appConfig_, outputter_, testResult_);
}

void Runner::run() {
  // Other formats get no title, so their output does not start with stray text. A null stream also
  // suppresses it.
  if (format_ == kTitleFormat && environment_.out) {
    std::shared_ptr<ILock> lock = getOutputLock();
    // The lock may be empty, and the title is then written without it. The flush comes before the
    // unlock so that the title is out before the next holder writes.
    if (lock) lock->lock();
    *environment_.out << "\n   Tachymark by Quarn\n\n";
    environment_.out->flush();
    if (lock) lock->unlock();
  }
  // The TCP suite gets the same testGuid as its identifier, so the output and the engine name one
  // test alike.
  outputter_->setResultId(appConfig_.testGuid);
  writeLog(LogInfo, __LINE__, "Server count: %d",
           static_cast<int>(engineContext_.getServers().size()));
  writeLog(LogInfo, __LINE__, "app.version: %s", getVersionWithCommit().c_str());

  selectServer();

  const ServerSelectionResult& selection = engineContext_.getServerSelectionResult();
  // front() is valid because selectServer ends the process unless it has stored at least one
  // server.
  const Config::Server server = selection.servers.front();
  writeLog(LogInfo, __LINE__, "server selected: %d", server.id);
  writeLog(LogInfo, __LINE__, "Server id: %d", server.id);
  writeLog(LogInfo, __LINE__, "Name: %s", server.name.c_str());
  writeLog(LogInfo, __LINE__, "Country: %s", server.country.c_str());
  writeLog(LogInfo, __LINE__, "Sponsor: %s", server.sponsor.c_str());
  // Null for a server named on the command line, since that path measures no latency. Otherwise it
  // points into the context's selection result.
  const PingDetails* pingDetails =
      selection.pingDetails.empty() ? nullptr : &selection.pingDetails.front();
  outputter_->onServerSelected(server, pingDetails, appConfig_.ispName);

  runTests();
  saveResult();
  outputter_->onTestCompleted(testResult_);
}

void Runner::selectServer() {
  // Needs a non-empty server list even when a server was specified, because the first entry is
  // read before the choice.
  Config::Server chosen = engineContext_.getServers().front();
  if (specifiedServer_.id >= 1 || !specifiedServer_.host.empty()) {
    const Config::Server* match =
        findSpecifiedServer(engineContext_.getServers(), specifiedServer_);
    // The message follows the criterion that was searched: a missing id 7 gives
    // NoSpecifiedServerId, while id 0 with an unknown host gives NoSpecifiedHost.
    if (!match && specifiedServer_.id >= 1) {
      fatalError("NoSpecifiedServerId", "Cannot find serverid in configuration", "Configuration");
    }
    if (!match) {
      fatalError("NoSpecifiedHost", "Cannot find host in configuration", "Configuration");
    }
    chosen = *match;
    ServerSelectionResult result;
    result.servers.push_back(chosen);
    // The outputter hears of a specified server through the same calls as an automatic choice,
    // with latency 0 because nothing was measured.
    outputter_->onServerLatency(chosen, 0);
    outputter_->onServerSelectionCompleted(chosen, 0);
    engineContext_.setServerSelectionResult(result);
    testResult_.serverSelection = result;
    testResult_.config.selectionMethod = kArgumentSelection;
  } else {
    selectAutomatically();
    testResult_.serverSelection = engineContext_.getServerSelectionResult();
    testResult_.config.selectionMethod =
        statisticTypeName(engineContext_.getSuite().getServerSelection().latencyMethod, false);
    // The listener already ends the process when no server answers; this check protects the
    // front() below on its own.
    if (!testResult_.serverSelection.hasServers()) {
      fatalError("NoServers", "Failed to find a working test server.", "Server Selection");
    }
    chosen = testResult_.serverSelection.servers.front();
  }
  // The server's URL alone decides the protocol: a server without one is tested over TCP.
  useHttp_ = !chosen.url.empty();
  testResult_.config.serverId = chosen.id;
  testResult_.config.testMethod = useHttp_ ? "http" : "tcp";
}

void Runner::selectAutomatically() {
  auto listener = std::make_shared<ServerSelectionListener>(outputter_);
  // On this thread: it returns once every candidate has ended, or ends the
  // process ("NoServers") through the listener when none answered.
  ServerSelection selection(&engineContext_, listener);
  selection.run();
}

int Runner::runTests() { return useHttp_ ? runHttpTestSuite() : runTcpTestSuite(); }

int Runner::runTcpTestSuite() {
  writeLog(LogInfo, __LINE__, "Running TCP test suite");
  TCPTest::runTCPTests(outputter_, engineContext_, testResult_, appConfig_.testGuid, options_);
  return 0;
}

int Runner::runHttpTestSuite() {
  writeLog(LogInfo, __LINE__, "Running HTTP test suite");
  // Exactly one route reports the stages: either the flows print to std::cout and onStage stays
  // empty, or they get a null stream and onStage passes readings to the outputter.
  const bool lines = outputter_->showsFallbackLines();
  std::ostream* out = lines ? &std::cout : nullptr;
  LegacyStageListener onStage;
  if (!lines) onStage = [this](const Reading& reading) { outputter_->onStageCompleted(reading); };
  CreateHTTPLatencyTestFlow(engineContext_, appConfig_, requestFactory_, testResult_, out, onStage);
  CreateHTTPThreadsFlow(engineContext_, appConfig_, requestFactory_, testResult_, out, onStage);
  return 0;
}

void Runner::saveResult() {
  ResultSaver::Environment environment = ResultSaver::systemEnvironment(environment_.services);
  environment.appIdentifier = clientConfig_->getAppIdentifier();
  ResultSaver(&appConfig_, requestFactory_, outputter_, std::move(environment)).save(testResult_);
}

}  // namespace Quarn::Tachymark
