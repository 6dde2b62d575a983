/*
 * Reads the configuration document into a suite record and a server list, then hands out a copy of
 * that record for each suite. The reading constructor sets up the logger before it parses, since
 * parsing logs its failures. Server selection stores its outcome here later; makeSuiteConfig
 * merges it at the time of the call, so only copies made after the selection carry the selected
 * servers.
 */
#include "engine/suite/EngineContext.h"

#include <boost/property_tree/json_parser.hpp>

#include "platform/Encoding.h"
#include "platform/Json.h"
#include "platform/Logger.h"
#include "platform/Process.h"

namespace Quarn {

EngineContext::EngineContext(const SystemServices& services, const std::string& document)
    : threadFactory_(services.threads),
      suiteClock_(std::make_shared<SuiteClock>(SuiteClock::kMonotonic, services.clock)),
      socketFactory_(services.sockets),
      acceleratorDevice_(services.acceleratorDevice) {
  if (!getEngineLogger()) {
    setEngineLogger(std::make_shared<DefaultLogger>(services.clock, threadFactory_));
  }
  parseEngineConfig(document);
}

EngineContext::EngineContext(std::shared_ptr<IThreadFactory> threadFactory,
                             std::shared_ptr<SuiteClock> suiteClock,
                             std::shared_ptr<ISocketFactory> socketFactory,
                             std::shared_ptr<Http::IFactory> requestFactory,
                             std::shared_ptr<IAcceleratorDevice> acceleratorDevice)
    : threadFactory_(std::move(threadFactory)),
      suiteClock_(std::move(suiteClock)),
      socketFactory_(std::move(socketFactory)),
      requestFactory_(std::move(requestFactory)),
      acceleratorDevice_(std::move(acceleratorDevice)) {}

bool EngineContext::parseEngineConfig(const std::string& document) {
  // Cleared first, so a failed read after a successful one leaves isParsed() false although the
  // earlier suite record and servers remain.
  parsed_ = false;
  if (document.empty()) return false;
  try {
    const boost::property_tree::ptree tree =
        readJsonInput(document, JsonSource{"The configuration document", kMaxConfigDocumentBytes});

    // Held in a local until the servers are read: when "servers" is missing, get_child throws and
    // suite_ keeps its previous record.
    Config::Suite suite = Config::parseSuite(tree);

    // Each server is kept as soon as it is read, even when a later step fails.
    const boost::property_tree::ptree& servers = tree.get_child("servers");
    // Taken from the record just parsed, because suite_ still holds the previous one here.
    const bool ipv6 = suite.getEngine().isIPv6Enabled;
    for (const auto& child : servers) servers_.push_back(Config::parseServer(child.second, ipv6));

    // The stored loaded-latency settings and the one default server come along.
    suite_ = suite;
  } catch (const boost::property_tree::ptree_error&) {
    // Malformed JSON and a missing key both land here, as their exceptions derive from
    // ptree_error.
    writeLog(LogWarning, __LINE__, "Engine config json parsing failed.");
    return false;
  } catch (const Config::ConfigurationError& error) {
    // A strategy the engine cannot follow: no stage could connect as configured.
    writeLog(LogError, __LINE__, "%s", error.what());
    fatalError("ConfigurationError", "Could not retrieve or read configuration", "Configuration");
  }
  parsed_ = true;
  return true;
}

Config::Suite EngineContext::makeSuiteConfig() const {
  Config::Suite suite = suite_;
  suite.setTestUuid(generateUuid());
  // Without selected servers the copy keeps whatever server list the suite record carries.
  if (serverSelectionResult_.hasServers()) suite.setServers(serverSelectionResult_.servers);
  return suite;
}

void EngineContext::setServerSelectionResult(const ServerSelectionResult& result) {
  serverSelectionResult_ = result;
}

}  // namespace Quarn
