// What the application does with the configuration once it is loaded: the
// HTTP client's binding and certificate settings, the server-list option, the
// options that edit the engine configuration and the first facts of the
// test result.
#pragma once

#include <functional>
#include <memory>

#include "platform/Clock.h"
#include "platform/Url.h"

namespace Quarn {
class EngineContext;
namespace Http {
class ClientConfig;
}
namespace Result {
class TestResult;
}
}  // namespace Quarn

namespace Quarn::Tachymark {

class IEventListener;
class Options;
struct AppConfiguration;

// Made by main before the runner; used on the main thread only.
class AppEventHandler {
 public:
  // The handler's view of the process, replaceable in tests.
  struct Environment {
    std::shared_ptr<ISystemClock> clock;  // the result's retrieval time
    // Ends the process; never returns in the program (exitAfterOutput: the
    // server list that could not be written is a failure).
    std::function<void(int status)> exit;
  };
  // The process's exit over `clock`.
  static Environment systemEnvironment(std::shared_ptr<ISystemClock> clock);

  // Reads the binding options at once: both given end the process with
  // status 3 (Options::getSourceBinding). `options` outlives the handler.
  AppEventHandler(const Options* options, Environment environment);
  virtual ~AppEventHandler() = default;
  AppEventHandler(const AppEventHandler&) = delete;
  AppEventHandler& operator=(const AppEventHandler&) = delete;

  // The binding and the ca-certificate option go into the HTTP client's
  // settings, before the first request.
  virtual void configureRequests(Http::ClientConfig& clientConfig);
  // After the configuration is loaded and the outputter made. With the
  // server-list option: the configured servers are shown and the process ends
  // with status 0. Otherwise the binding and the progress rate option go into
  // the engine's suite record, the transfer duration to the outputter, and the
  // configuration's facts into the result.
  virtual void onConfigurationLoaded(EngineContext& engineContext,
                                     const AppConfiguration& appConfig,
                                     const std::shared_ptr<IEventListener>& outputter,
                                     Result::TestResult& testResult);

  const Options* getOptions() const { return options_; }
  const SourceBinding& getSourceBinding() const { return sourceBinding_; }

 protected:
  const Environment& environment() const { return environment_; }

 private:
  const Options* options_;
  SourceBinding sourceBinding_;
  Environment environment_;
};

}  // namespace Quarn::Tachymark
