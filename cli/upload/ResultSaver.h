// The end of a successful run: a summary in the log, then the result posted to
// the result service (a JSON document or a form body), whose reply names the
// stored result and its share URL for the outputter. An upload that fails in
// any way is a warning; it never changes the outcome of the run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "cli/config/AppConfiguration.h"
#include "cli/report/IEventListener.h"
#include "cli/report/TestResult.h"
#include "platform/Error.h"
#include "platform/SystemServices.h"
#include "platform/Threading.h"
#include "platform/http/Request.h"

namespace Quarn::Tachymark {

// The upload's transfer time-out, connecting included.
constexpr uint64_t kResultUploadTimeoutMillis = 30000;
// The service's reply is an identifier and a share URL; anything much larger is no reply.
constexpr int64_t kMaxResultReplyBytes = 65536;

// What one POST to the result service gave.
struct SaveOutcome {
  bool success = false;                       // the request was built and started
  std::shared_ptr<Http::IResponse> response;  // empty when it was not
  Error error;                                // why it was not
};

// The machine facts a document carries, besides the test result.
struct ResultDocumentInfo {
  std::string deviceId;
  std::string kernelVersion;
  std::string machine;
  std::string kernelRelease;
  std::string systemName;
  std::string appIdentifier;
  std::string hardwareId;        // first text of hardwareId, percent-encoded
  std::string hardwareIdSecond;  // second text of hardwareId
  std::string testGuid;
  std::string hash;
  const Result::TestResult* result = nullptr;
};

class ResultSaver {
 public:
  // Where the facts about the machine come from; replaceable in tests.
  struct Environment {
    // uname's system name, machine, release and version; false when uname fails.
    std::function<bool(std::string&, std::string&, std::string&, std::string&)> unameFields;
    std::function<std::string()> deviceId;    // may resolve the maker's web host
    std::function<std::string()> hostName;    // source of the hardware identifier
    std::function<bool()> isInteractive;      // any standard stream on a terminal
    std::string appIdentifier;                // "tachymark-cli-linux-<processor>"
    std::shared_ptr<IThreadFactory> threads;  // each upload's response handler
  };
  // The process's facts, over the system's socket factory and threads.
  static Environment systemEnvironment(const SystemServices& services);

  // `appConfig` is the runner's and outlives the saver; `outputter` (may be
  // empty) hears of a stored result.
  ResultSaver(const AppConfiguration* appConfig, std::shared_ptr<Http::IFactory> requestFactory,
              std::shared_ptr<IEventListener> outputter, Environment environment);

  // logFinalResult, then upload. Once per run, on the main thread, after the tests.
  void save(const Result::TestResult& result);

  // The summary lines of the result at info level.
  void logFinalResult(const Result::TestResult& result) const;
  // Posts the result to the configured URL and hands the reply to handleReply;
  // nothing at all when the URL is empty. Never throws.
  void upload(const Result::TestResult& result);

  // MD5 of "<upload kbps>-<download kbps><suffix>" as 32 lower-case hex digits;
  // `suffix` is the build setting unless a test names another.
  static std::string computeHash(const Result::TestResult& result);
  static std::string computeHash(const Result::TestResult& result, const std::string& suffix);

  // The machine facts of the document, read now.
  ResultDocumentInfo collectDocumentInfo(const Result::TestResult& result,
                                         const std::string& hash) const;
  // The compact JSON document of the upload. Throws the property-tree writer's
  // error for a tree JSON cannot hold.
  std::string buildJsonDocument(const Result::TestResult& result, const std::string& hash) const;
  static boost::property_tree::ptree jsonTree(const ResultDocumentInfo& info, bool interactive);
  // The form body of the upload: "&name=value..." in byte order of the names.
  std::string buildForm(const Result::TestResult& result, const std::string& hash) const;

  // One POST, blocking until its response arrives (the transfer time-out bounds
  // the wait). A request that cannot be built or started is not waited for.
  SaveOutcome post(const std::string& body, const std::string& contentType,
                   const std::string& url) const;
  // Logs what went wrong (warnings), or tells the outputter the stored result's
  // identifier and share URL.
  void handleReply(const SaveOutcome& outcome) const;

 private:
  const AppConfiguration* appConfig_;
  std::shared_ptr<Http::IFactory> requestFactory_;
  std::shared_ptr<IEventListener> outputter_;
  Environment environment_;
};

}  // namespace Quarn::Tachymark
