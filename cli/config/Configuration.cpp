/*
 * Obtains the configuration document and hands it to the application record and the engine.
 * loadConfiguration drives the work: ConfigFetcher returns the text from a file or the service,
 * the application part and operator message are read from it, and the engine then parses the same
 * text. If the engine rejects it, the whole sequence runs again on the fallback file. Unusable
 * input mostly travels as an empty text or false, while a rate limit or a request that cannot be
 * started ends the process.
 */
#include "cli/config/Configuration.h"

#include <random>
#include <sstream>

#include <boost/property_tree/exceptions.hpp>

#include "cli/system/SystemInfo.h"
#include "cli/text/TerminalText.h"
#include "engine/config/ConfigReader.h"
#include "engine/suite/EngineContext.h"
#include "platform/Json.h"
#include "platform/Logger.h"
#include "platform/Process.h"
#include "platform/Url.h"
#include "platform/UserEnvironment.h"

namespace Quarn::Tachymark {

const char* const kFallbackConfigFile = "settings.json";

namespace {

using boost::property_tree::ptree;

// How warnings name the configuration text's origin: the service or the file.
const char* documentSource(const std::string& configUrl) {
  // The result may point into configUrl's own buffer, so it is valid only while that string is
  // unchanged. loadConfiguration is done with it before it reassigns the URL.
  return isRemoteUrl(configUrl) ? "The configuration service's document" : configUrl.c_str();
}

}  // namespace

MachineIdentity currentMachineIdentity(ISocketFactory& sockets) {
  return MachineIdentity{CLI::getPlatformText(), CLI::getHostName(), CLI::getDeviceId(sockets)};
}

std::string decorateConfigUrl(const std::string& url, const Config::Server& specifiedServer,
                              const MachineIdentity& machine) {
  if (url.find("http") == std::string::npos) return url;
  UrlBuilder builder(url);
  builder["uname"] = machine.platformText;
  // The first part is raw bytes. Encoded twice, a byte 03 becomes "%03" and then "%2503".
  const std::pair<std::string, std::string> hid = CLI::hardwareId(machine.hostName);
  // The service expects the byte string encoded twice: here and by the builder.
  builder["hid"] = encodeUrlComponent(hid.first);
  builder["sid"] = hid.second;
  builder["deviceId"] = machine.deviceId;
  // An id of 1 or more wins over a host name; with neither, no server parameter is added.
  if (specifiedServer.id >= 1) {
    builder["serverid"] = std::to_string(specifiedServer.id);
  } else if (!specifiedServer.host.empty()) {
    builder["serverhost"] = specifiedServer.host;
  }
  return builder.toString();
}

DelayRange startupDelayRange(int minute, int second) {
  // Only seconds 0 and 1 count as a scheduled start: 10:30:01 gives 1 to 5 seconds, 10:31:00 gives
  // 1 to 3, and 10:30:02 gives no pause.
  if (second >= 2) return DelayRange{};
  if (minute % 15 == 0) return DelayRange{1000000, 5000000};
  return DelayRange{1000000, 3000000};
}

bool isTrustedConfigFile(const FileStatus& info, uint32_t user) {
  // The name appears only in the refusal's wording, so an empty one does for a yes or no answer.
  return configFileRefusal(info, user, std::string()).empty();
}

// The first failed check decides the text. `name` is pasted into the message as it is, so the
// caller passes a form fit for the terminal, as readConfigFile does.
std::string configFileRefusal(const FileStatus& info, uint32_t user, const std::string& name) {
  if (!isRegularFile(info)) return "it is not a regular file (put the document in a file)";
  // With user 1000, owners 1000 and 0 pass and 1001 is refused.
  if (info.owner != user && info.owner != 0) {
    return "it belongs to user " + std::to_string(info.owner) +
           ", not to you or root (make a copy of your own: cp " + name + " " + name +
           ".mine && mv " + name + ".mine " + name + ")";
  }
  if (isWritableByOthers(info)) {
    return "group or others can write it (chmod go-w " + name + ")";
  }
  return std::string();
}

std::string readConfigFile(const std::string& path) {
  // The checks apply to the file actually opened, and a FIFO planted under the
  // name cannot stall the open.
  InputFile file(path);
  if (!file.isOpen()) return std::string();
  FileStatus info;
  const std::string name = CLI::terminalSafe(path);
  // A failed status call counts as a refusal, and `info` is then not looked at.
  const std::string refusal = !file.status(info) ? std::string("it cannot be examined")
                                                 : configFileRefusal(info, effectiveUserId(), name);
  if (!refusal.empty()) {
    // An error, not a warning: without it the user sees only the failed configuration.
    writeLog(LogError, __LINE__, "Ignoring configuration file %s: %s", name.c_str(),
             refusal.c_str());
    return std::string();
  }
  std::string content;
  // One byte past the cap is enough for the reader to refuse the document.
  file.readUpTo(content, kMaxConfigDocumentBytes);
  return content;
}

ConfigFetcher::Environment ConfigFetcher::systemEnvironment(const SystemServices& services) {
  return Environment{services.clock, &CLI::isInteractive, services.threads};
}

// The handler is built from the parameter's threads before the last initialiser moves the
// parameter away. That relies on responseHandler_ being declared before environment_; `threads`
// must not be null.
ConfigFetcher::ConfigFetcher(std::shared_ptr<Http::IFactory> requestFactory,
                             Environment environment)
    : requestFactory_(std::move(requestFactory)),
      responseHandler_(std::make_shared<Http::EventHandler>(*environment.threads)),
      environment_(std::move(environment)) {}

std::string ConfigFetcher::fetchConfiguration(const std::string& url) {
  // A local file skips the pause, the request and the response check.
  if (!isRemoteUrl(url)) return readConfigFile(url);
  if (!environment_.isInteractive()) startupDelay();
  std::shared_ptr<Http::IResponse> response = requestConfiguration(url);
  checkConfigurationResponse(*response);
  return response->body();
}

uint64_t ConfigFetcher::startupDelay() {
  SystemClockBase& clock = *environment_.clock;
  // The clock counts microseconds; the calendar conversion and the seed use whole seconds.
  const auto seconds = static_cast<time_t>(clock.now() / 1000000);
  struct tm local {};
  clock.localTime(&local, &seconds);
  const DelayRange range = startupDelayRange(local.tm_min, local.tm_sec);
  if (range.maximum == 0) return 0;
  // Seeded with the current second, so a clock fixed at one time gives the same pause on every
  // call.
  std::mt19937 generator(static_cast<std::mt19937::result_type>(seconds));
  std::uniform_int_distribution<uint64_t> distribution(range.minimum, range.maximum);
  const uint64_t delay = distribution(generator);
  clock.sleepMicros(delay);
  return delay;
}

std::shared_ptr<Http::IResponse> ConfigFetcher::requestConfiguration(const std::string& url) {
  std::shared_ptr<Http::IRequest> request;
  // Without a factory the request stays null and takes the same fatal path as a refused one.
  if (requestFactory_)
    request = requestFactory_->createRequest(responseHandler_, kConfigRequestTimeoutMillis);
  // A start that is refused would leave the wait below without an end.
  if (!request || !request->setUrl(url) ||
      !request->setMaxResponseSize(static_cast<int64_t>(kMaxConfigDocumentBytes)) ||
      !request->start()) {
    fatalError("RequestConstructionError", "HTTP request construction failed", "Configuration");
  }
  // Blocks until the handler given to createRequest has the response.
  return responseHandler_->waitForResponse();
}

void checkConfigurationResponse(Http::IResponse& response) {
  // There is no early return: after a failed transfer is logged, the status code is still
  // examined.
  if (!response.isOk()) {
    const Error error = response.error();
    writeLog(LogError, __LINE__, "Configuration - %s (%s)", error.message().c_str(),
             Http::httpErrorName(error).c_str());
  }
  const int64_t status = response.statusCode();
  if (status == 200) {
    writeLog(LogInfo, __LINE__, "configuration content:\n%s",
             CLI::terminalSafe(response.body(), true).c_str());
  } else if (status == 429) {
    // Does not return, so fetchConfiguration never hands a 429 body to the parser.
    handleRateLimit(response.body());
  } else {
    writeLog(LogError, __LINE__, "Configuration - Cannot retrieve configuration document (%d)",
             static_cast<int>(status));
  }
}

void handleRateLimit(const std::string& body) {
  ptree tree;
  bool json = true;
  try {
    tree = readJsonInput(body,
                         JsonSource{"The configuration service's reply", kMaxConfigDocumentBytes});
  } catch (const boost::property_tree::ptree_error&) {
    // A reply that is not JSON is still shown, as raw text; the flag keeps that choice outside the
    // try block.
    json = false;
  }
  if (!json) {
    writeLog(LogError, __LINE__, "Limit reached:\n\n%s", CLI::terminalSafe(body, true).c_str());
  } else {
    for (const char* key : {"title", "message"}) {
      const boost::optional<ptree&> node = tree.get_child_optional(key);
      // Either key may be absent, and the one present is still logged.
      if (!node) continue;
      writeLog(LogError, __LINE__, "%s", CLI::terminalSafe(node->data(), true).c_str());
    }
  }
  exitProcess(kExitRateLimited);
}

bool loadConfiguration(ConfigFetcher& fetcher, std::string& configUrl, AppConfiguration& appConfig,
                       EngineContext& engineContext) {
  std::string text = fetcher.fetchConfiguration(configUrl);
  try {
    const ptree document =
        readJsonInput(text, JsonSource{documentSource(configUrl), kMaxConfigDocumentBytes});
    // Replaces the whole record before the engine has judged the text, so values from a rejected
    // document stay unless the fallback document is read successfully.
    appConfig = readAppConfiguration(document);
    const std::string message = Config::getOr("message.text", &document, "");
    const std::string priority = Config::getOr("message.priority", &document, "");
    // The operator's text is data: it goes in as an argument, never as the format.
    if (priority == "warning") {
      writeLog(LogWarning, __LINE__, "%s", CLI::terminalSafe(message, true).c_str());
    } else if (priority == "fatal") {
      writeLog(LogError, __LINE__, "%s", CLI::terminalSafe(message, true).c_str());
      // Returns before the engine sees the text and without trying the fallback file, so a "fatal"
      // message stops the load even if the document is otherwise usable.
      return false;
    }
  } catch (const std::exception&) {
    writeLog(LogError, __LINE__,
             "ConfigurationError - Could not retrieve or read configuration (Configuration)");
    // Also reached when no random identifier can be made. Clearing the text keeps the engine from
    // parsing a document whose application part failed.
    text.clear();
  }

  const bool ok = engineContext.parseEngineConfig(text);
  // This comparison bounds the recursion: the second call already carries the fallback name and
  // cannot recurse again. A run started with "settings.json" likewise reads it just once.
  if (!ok && configUrl != kFallbackConfigFile) {
    writeLog(LogInfo, __LINE__, "Retrieving configuration from file: %s", kFallbackConfigFile);
    // The caller's string changes too, so it names the document last tried.
    configUrl = kFallbackConfigFile;
    return loadConfiguration(fetcher, configUrl, appConfig, engineContext);
  }
  return ok;
}

void validateConfiguration(bool ok, const EngineContext& engineContext) {
  // Tested first, so a failed load is reported as such and not as a missing server list.
  if (!ok) {
    fatalError("ConfigurationError", "Could not retrieve or read configuration", "Configuration");
  }
  if (engineContext.getServers().empty()) {
    fatalError("NoServersException", "No servers defined", "Configuration");
  }
}

}  // namespace Quarn::Tachymark
