// Getting and accepting the configuration document of a run: the query the
// configuration URL carries, the download (or a local file), the service's rate
// limit, the operator message, the one-time fallback to "settings.json" and the
// check that ends the run without a usable configuration. Everything here runs
// on the main thread while the runner is set up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cli/config/AppConfiguration.h"
#include "engine/config/Server.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/SystemServices.h"
#include "platform/http/EventHandler.h"
#include "platform/http/Request.h"

namespace Quarn {
class EngineContext;
}

namespace Quarn::Tachymark {

// The transfer time-out; the largest document accepted is kMaxConfigDocumentBytes.
constexpr uint64_t kConfigRequestTimeoutMillis = 30000;
// The process status when the service says the request limit is reached. A
// shell sees it modulo 256, as 173.
// The local document tried once when the first one gives no usable engine part,
// read from the working directory.
extern const char* const kFallbackConfigFile;  // "settings.json"

// What the configuration URL tells the service about the machine.
struct MachineIdentity {
  std::string platformText;  // "uname"
  std::string hostName;      // source of "hid" and "sid"
  std::string deviceId;      // "deviceId"
};
// The identity of this machine (resolves the maker's web host for the device id
// through `sockets`).
MachineIdentity currentMachineIdentity(ISocketFactory& sockets);

// The configuration URL with the machine's query parameters ("deviceId", "hid",
// "sid", "uname", and "serverid" or "serverhost" for a server named on the
// command line), in byte order of the keys. A URL without "http" in it (a local
// file name) comes back unchanged.
std::string decorateConfigUrl(const std::string& url, const Config::Server& specifiedServer,
                              const MachineIdentity& machine);

// The random pause before the download of an unattended run, in microseconds,
// both ends included; {0, 0} for no pause. Runs started by a scheduler at a full
// minute (wider at the quarter hours) are spread over a few seconds.
struct DelayRange {
  uint64_t minimum = 0;
  uint64_t maximum = 0;
};
DelayRange startupDelayRange(int minute, int second);

// Whether a local configuration file may be read: a regular file owned by `user`
// or root that neither group nor others may write. Another user could otherwise
// plant a document that points the run at servers of their choice.
bool isTrustedConfigFile(const FileStatus& info, uint32_t user);
// Why the file `name` may not be read, and how to mend it ("group or others can
// write it (chmod go-w settings.json)"); empty when it may be.
std::string configFileRefusal(const FileStatus& info, uint32_t user, const std::string& name);
// The whole content of a local configuration file; an empty text when it cannot
// be opened or is not trusted (the latter with a warning).
std::string readConfigFile(const std::string& path);

class ConfigFetcher {
 public:
  // The fetcher's view of the process, replaceable in tests.
  struct Environment {
    std::shared_ptr<SystemClockBase> clock;   // local time, the pause's seed and the pause
    std::function<bool()> isInteractive;      // any standard stream on a terminal
    std::shared_ptr<IThreadFactory> threads;  // the response handler's lock and semaphore
  };
  // The process's terminal over the system's clock and threads.
  static Environment systemEnvironment(const SystemServices& services);

  // `requestFactory` is the runner's; one response handler serves every request.
  ConfigFetcher(std::shared_ptr<Http::IFactory> requestFactory, Environment environment);

  // The document text for the URL: a local file when the URL is not remote;
  // otherwise (after the start-up pause of an unattended run) the body of one GET,
  // whatever its status, empty after a failed transfer. A 429 answer ends the
  // process with kExitRateLimited; a request that cannot be built ends it
  // through fatalError.
  std::string fetchConfiguration(const std::string& url);

  // Sleeps for a random time in startupDelayRange of the local time; returns the
  // microseconds slept.
  uint64_t startupDelay();

 private:
  std::shared_ptr<Http::IResponse> requestConfiguration(const std::string& url);

  std::shared_ptr<Http::IFactory> requestFactory_;
  std::shared_ptr<Http::EventHandler> responseHandler_;
  Environment environment_;
};

// Logs what the response says about the download; a 429 goes to handleRateLimit.
void checkConfigurationResponse(Http::IResponse& response);
// Logs the service's explanation (a JSON "title" and "message", or the raw body)
// at error level and ends the process with kExitRateLimited.
[[noreturn]] void handleRateLimit(const std::string& body);

// Fetches the document for `configUrl`, reads the application part into
// `appConfig`, acts on the operator message and hands the text to the engine
// context. When the engine part is unusable, tries kFallbackConfigFile once
// (`configUrl` then names it). False when no usable configuration was found or
// the operator message has priority "fatal".
bool loadConfiguration(ConfigFetcher& fetcher, std::string& configUrl, AppConfiguration& appConfig,
                       EngineContext& engineContext);

// Ends the process through fatalError (status 2) when `ok` is false
// ("ConfigurationError") or the engine context has no servers
// ("NoServersException").
void validateConfiguration(bool ok, const EngineContext& engineContext);

}  // namespace Quarn::Tachymark
