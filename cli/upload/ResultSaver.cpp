/*
 * Logs a finished test result and sends it to the result service in one POST request. The upload
 * computes a hash over the speeds, builds a JSON document or a URL-encoded form as the
 * configuration asks, waits for the reply and hands the identifier found in it to the listener.
 * Facts about the machine come through the functions in Environment, which systemEnvironment fills
 * with the real system calls. Failures that the upload detects end as log warnings and are not
 * reported to the caller.
 */
#include "cli/upload/ResultSaver.h"

#include <cstdio>
#include <exception>
#include <sstream>
#include <utility>

#include <boost/algorithm/string/replace.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "cli/digest/Md5.h"
#include "cli/system/SystemInfo.h"
#include "cli/system/Version.h"
#include "cli/text/FixJsonText.h"
#include "engine/stats/SuiteStats.h"
#include "platform/Logger.h"
#include "platform/Url.h"
#include "platform/http/ClientConfig.h"
#include "platform/http/EventHandler.h"
#include "tachymark/BuildSettings.h"

namespace Quarn::Tachymark {

using boost::property_tree::ptree;
using Result::StageRecord;
using Result::TestResult;

namespace {

// Stage types whose statistics the document embeds.
constexpr int32_t kLatencyStage = 2;
constexpr int32_t kDownloadStage = 3;
constexpr int32_t kUploadStage = 4;

// Texts are marked so that one that happens to read as a number (a hash of
// digits only) still goes out as a JSON string.
void putText(ptree& tree, const std::string& path, const std::string& text) {
  // Dots in the path open nested objects, so "device.id" becomes the member "id" of "device".
  // Numbers are put without markers, because fixJsonText is meant to strip their quotes.
  tree.put(path, std::string(kJsonStringBegin) + text + kJsonStringEnd);
}

// The writer turns an empty tree into ""; this value stands for {} until the
// text is written.
const char* const kEmptyObjectValue = "__EMPTY_OBJECT__";

// The object is taken by value, so setting the placeholder leaves the caller's tree alone. Empty
// here means without children.
void putObject(ptree& tree, const std::string& path, ptree object) {
  if (object.empty()) object.put_value(kEmptyObjectValue);
  tree.add_child(path, object);
}

// The property tree writer prints a node as a JSON array when all its children have empty keys.
// This makes one such child, a bare value that the caller adds under "".
template <typename T>
ptree arrayElement(const T& value) {
  ptree element;
  element.put_value(value);
  return element;
}

// The packet counters go out as signed 16-bit values: 65535 (not measured) is -1.
int asSigned16(uint16_t value) { return static_cast<int16_t>(value); }

// The server's own upload figures count only when it measured something.
bool hasServerUpload(const StageRecord& record) {
  return record.speed >= 1 && record.bytes >= 1 && record.duration > 0;
}

// Seventeen significant digits let the receiver read back exactly the same double, at the price of
// texts such as "0.10000000000000001" for 0.1.
std::string formatDouble(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Describes one transfer direction, with the speed converted by toKbps. A statsType of 0 leaves
// out the engine's statistics; any other value names the stage whose servers and connections are
// embedded, if the suite recorded that stage.
ptree transferObject(const StageRecord& record, const TestResult& result, int32_t statsType) {
  ptree tree;
  tree.put("speed", Result::toKbps(record.speed));
  tree.put("bytes", record.bytes);
  tree.put("duration", record.duration);
  putText(tree, "startTimestamp", record.startTime);
  putText(tree, "endTimestamp", record.finishTime);
  tree.put("scaling.finalConns", static_cast<int>(record.connectionCount));

  std::shared_ptr<EngineStats::StageStats> stats;
  if (statsType != 0 && result.suiteStats) stats = result.suiteStats->getStageStats(statsType);
  if (stats) {
    // The tree must live in a local variable, because the two optional children below are
    // references into it.
    const ptree statsTree = stats->toJson();
    const auto servers = statsTree.get_child_optional("connectionStats.servers");
    const auto connections = statsTree.get_child_optional("connectionStats.connections");
    if (servers) {
      // Connections are added only together with servers, so the document never shows a connection
      // list on its own.
      tree.add_child("servers", *servers);
      if (connections) tree.add_child("connections", *connections);
    }
  }

  // With no samples the key is left out, since an empty array would be written as "". Otherwise
  // each sample becomes a pair of bytes and elapsed time, so two samples might read
  // [[1000,20],[2500,40]].
  if (!record.samples.empty()) {
    ptree samples;
    for (const ThroughputSample& sample : record.samples) {
      ptree pair;
      pair.push_back({"", arrayElement(sample.bytes)});
      pair.push_back({"", arrayElement(sample.elapsed)});
      samples.push_back({"", pair});
    }
    tree.add_child("samples", samples);
  }
  return tree;
}

ptree latencyObject(const TestResult& result) {
  const StageRecord& record = result.latency;
  ptree tree;
  tree.put("jitter", record.jitterMs);
  tree.put("latency", record.latencyMs);
  tree.put("duration", record.duration);
  putText(tree, "startTimestamp", record.startTime);
  putText(tree, "endTimestamp", record.finishTime);
  if (result.suiteStats) {
    // The suite may hold no statistics for the latency stage; "pings" is then missing while the
    // summary figures above remain.
    if (auto stats = result.suiteStats->getStageStats(kLatencyStage)) {
      tree.add_child("pings", stats->toJson());
    }
  }
  return tree;
}

// The first of the keys that names a usable identifier: a plain, non-empty
// value. An empty or structured one would mark the result stored without a
// name the user could look up.
const ptree* findIdentifier(const ptree& tree, std::initializer_list<const char*> keys) {
  // The order of the keys is the order of preference, and only direct children of the tree are
  // searched. For {"guid":"","resultid":"42"} the empty guid is passed over and the node with 42
  // is returned. The pointer leads into the given tree and is valid only as long as that tree is.
  for (const char* key : keys) {
    auto found = tree.find(key);
    if (found == tree.not_found()) continue;
    const ptree& node = found->second;
    if (node.empty() && !node.data().empty()) return &node;
  }
  return nullptr;
}

}  // namespace

// Binds the environment to the real system. The host name, device identifier, uname fields and
// terminal state are functions, asked when a document is built, while the application identifier
// is computed once here.
ResultSaver::Environment ResultSaver::systemEnvironment(const SystemServices& services) {
  Environment environment;
  environment.threads = services.threads;
  environment.unameFields = [](std::string& systemName, std::string& machine, std::string& release,
                               std::string& version) {
    return CLI::getUnameFields(systemName, machine, release, version);
  };
  // The lambda holds its own shared pointer, so the socket factory outlives the services record.
  // It must not be null by the time deviceId is called.
  const std::shared_ptr<ISocketFactory> sockets = services.sockets;
  environment.deviceId = [sockets] { return CLI::getDeviceId(*sockets); };
  environment.hostName = [] { return CLI::getHostName(); };
  environment.isInteractive = [] { return CLI::isInteractive(); };
  environment.appIdentifier = Http::getAppIdentifier(Http::ClientIdentity{
      getProgramName(), getAppType(), "linux", BuildSettings::kTargetArch, getFullVersion()});
  return environment;
}

// The configuration is a plain pointer that is not owned, so it must outlive this object. It may
// be null, which turns uploading off. Without a request factory the upload ends in a logged
// failure, and without an outputter a successful save is simply not announced.
ResultSaver::ResultSaver(const AppConfiguration* appConfig,
                         std::shared_ptr<Http::IFactory> requestFactory,
                         std::shared_ptr<IEventListener> outputter, Environment environment)
    : appConfig_(appConfig),
      requestFactory_(std::move(requestFactory)),
      outputter_(std::move(outputter)),
      environment_(std::move(environment)) {}

// Logging comes first, so the figures are in the log before the upload starts and waits for the
// service.
void ResultSaver::save(const TestResult& result) {
  logFinalResult(result);
  upload(result);
}

void ResultSaver::logFinalResult(const TestResult& result) const {
  writeLog(LogInfo, __LINE__, "final result - serverid: %d ping: %.0f download: %ld upload: %ld",
           static_cast<int>(result.config.serverId), result.latency.latencyMs,
           static_cast<long>(result.downloadKbps()), static_cast<long>(result.uploadKbps()));
  result.packetLoss.logSummary(result.latency.latencyMs, result.latency.jitterMs);
  result.download.logTotals("download");
  result.primaryUpload().logTotals("upload");
}

// A missing configuration or an empty URL means there is nowhere to send the result, and the
// method returns without logging.
void ResultSaver::upload(const TestResult& result) {
  if (appConfig_ == nullptr || appConfig_->saveTestResultUrl.empty()) return;
  // Nothing in the upload may end the run: the final result is printed after it.
  try {
    const std::string hash = computeHash(result);
    std::string body;
    std::string contentType;
    // The comparison is exact; any value other than "json", the empty one included, selects the
    // form.
    if (appConfig_->resultFormat == "json") {
      body = buildJsonDocument(result, hash);
      contentType = "application/json";
    } else {
      body = buildForm(result, hash);
      contentType = "application/x-www-form-urlencoded";
    }
    // The reply is handled inside the try block as well, so a standard exception thrown by the
    // listener is also caught and logged.
    handleReply(post(body, contentType, appConfig_->saveTestResultUrl));
  } catch (const std::exception& error) {
    writeLog(LogWarning, __LINE__, "Failure while preparing the ResultSaver API request: %s",
             error.what());
  }
}

std::string ResultSaver::computeHash(const TestResult& result) {
  return computeHash(result, BuildSettings::kResultHashSuffix);
}

// The digest covers upload, a hyphen, download and the suffix, in that order: 20000 and 95000 kbps
// with the suffix "x" hash the text "20000-95000x". A change in order or unit changes every hash.
std::string ResultSaver::computeHash(const TestResult& result, const std::string& suffix) {
  return CLI::md5Hex(std::to_string(result.uploadKbps()) + "-" +
                     std::to_string(result.downloadKbps()) + suffix);
}

ResultDocumentInfo ResultSaver::collectDocumentInfo(const TestResult& result,
                                                    const std::string& hash) const {
  ResultDocumentInfo info;
  if (!environment_.unameFields(info.systemName, info.machine, info.kernelRelease,
                                info.kernelVersion)) {
    // A function that fails may have written some of the fields already. Clearing all four keeps a
    // partial answer out of the document.
    info.systemName.clear();
    info.machine.clear();
    info.kernelRelease.clear();
    info.kernelVersion.clear();
  }
  info.deviceId = environment_.deviceId();
  const auto hardware = CLI::hardwareId(environment_.hostName());
  // The first text is raw bytes, so it is encoded before it goes into JSON. The second is
  // hexadecimal and goes in as it is.
  info.hardwareId = encodeUrlComponent(hardware.first);
  info.hardwareIdSecond = hardware.second;
  info.appIdentifier = environment_.appIdentifier;
  info.testGuid = appConfig_ != nullptr ? appConfig_->testGuid : std::string();
  info.hash = hash;
  // Only the address is kept, so the returned record must not be used after the result is gone.
  info.result = &result;
  return info;
}

// Builds the whole document from the record and the flag without asking the system, so equal input
// gives an equal tree. info.result must be set. Members are written in the order they are added
// here.
ptree ResultSaver::jsonTree(const ResultDocumentInfo& info, bool interactive) {
  const TestResult& result = *info.result;
  ptree tree;
  putText(tree, "guid", info.testGuid);
  putText(tree, "hash", info.hash);
  tree.add_child("download.client", transferObject(result.download, result, kDownloadStage));
  tree.add_child("upload.client", transferObject(result.uploadClient, result, kUploadStage));
  if (hasServerUpload(result.uploadServer)) {
    // The type 0 keeps the engine's upload statistics out of this part; they appear under
    // "upload.client".
    tree.add_child("upload.server", transferObject(result.uploadServer, result, 0));
  }
  tree.put("latency.min", result.latency.latencyMs);
  tree.put("latency.jitter", result.latency.jitterMs);
  tree.add_child("ping", latencyObject(result));
  tree.put("packetLoss.maxIdReceived", asSigned16(result.packetLoss.maxIdReceived));
  tree.put("packetLoss.duplicatePackets", asSigned16(result.packetLoss.duplicates));
  tree.put("packetLoss.sent", asSigned16(result.packetLoss.sent));
  tree.put("packetLoss.received", asSigned16(result.packetLoss.received));
  tree.put("packetLoss.lost", result.packetLoss.lossPercent);
  putText(tree, "device.platform", getAppType());
  putText(tree, "device.id", info.deviceId);
  putText(tree, "device.arch", info.machine);
  putText(tree, "device.os", info.systemName);
  putText(tree, "device.version", info.kernelVersion);
  putText(tree, "device.release", info.kernelRelease);
  putText(tree, "device.hid", info.hardwareId);
  putText(tree, "device.sid", info.hardwareIdSecond);
  putText(tree, "app.identifier", getAppType());
  putText(tree, "app.version", getVersion());
  putText(tree, "app.build", getBuildVersion());
  putText(tree, "app.platform", info.appIdentifier);
  tree.add_child("config", result.config.toJson(interactive));
  // These three trees can turn out empty and must still be read as objects, which is why they go
  // through putObject.
  putObject(tree, "start", result.start.toJson());
  putObject(tree, "end", result.end.toJson());
  putObject(tree, "serverSelection", result.serverSelection.toJson());
  return tree;
}

std::string ResultSaver::buildJsonDocument(const TestResult& result,
                                           const std::string& hash) const {
  const ptree tree = jsonTree(collectDocumentInfo(result, hash), environment_.isInteractive());
  std::ostringstream text;
  // The last argument selects compact output. The writer quotes every value, so a speed leaves
  // here as "95000"; fixJsonText then removes those quotes and the string markers.
  boost::property_tree::write_json(text, tree, false);
  return fixJsonText(boost::replace_all_copy(
      text.str(), std::string("\"") + kEmptyObjectValue + "\"", std::string("{}")));
}

std::string ResultSaver::buildForm(const TestResult& result, const std::string& hash) const {
  // The builder starts with an empty base and serves only to collect and encode the key and value
  // pairs.
  UrlBuilder form("");
  std::string systemName;
  std::string machine;
  std::string release;
  std::string version;
  // When uname fails these four keys are left out, whereas the JSON document keeps its fields with
  // empty texts.
  if (environment_.unameFields(systemName, machine, release, version)) {
    form["model"] = machine;
    form["os"] = systemName;
    form["release"] = release;
    form["deviceVersion"] = version;
  }
  form["serverid"] = std::to_string(result.config.serverId);
  form["ping"] = formatDouble(result.latency.latencyMs);
  form["download"] = std::to_string(result.downloadKbps());
  form["downloadDuration"] = std::to_string(result.download.duration);
  form["downloadBytes"] = std::to_string(result.download.bytes);
  // Only the method number 1 is reported as "client"; every other value reads "server".
  form["uploadMethod"] = result.uploadMeasureMethod == 1 ? "client" : "server";
  form["upload"] = std::to_string(Result::toKbps(result.uploadClient.speed));
  form["uploadDuration"] = std::to_string(result.uploadClient.duration);
  form["uploadBytes"] = std::to_string(result.uploadClient.bytes);
  // As in the JSON document, the server's figures appear only if it measured something, so a
  // receiver must cope with their absence.
  if (hasServerUpload(result.uploadServer)) {
    form["uploadServer"] = std::to_string(Result::toKbps(result.uploadServer.speed));
    form["uploadServerDuration"] = std::to_string(result.uploadServer.duration);
    form["uploadServerBytes"] = std::to_string(result.uploadServer.bytes);
  }
  form["plossSent"] = std::to_string(asSigned16(result.packetLoss.sent));
  form["plossRecv"] = std::to_string(asSigned16(result.packetLoss.received));
  form["jitter"] = formatDouble(result.latency.jitterMs);
  form["hash"] = hash;
  form["customer"] = appConfig_ != nullptr ? appConfig_->customerName : std::string();
  form["uuid"] = appConfig_ != nullptr ? appConfig_->testGuid : std::string();
  form["macaddr"] = result.start.networkInfo.getMacAddress();
  // The service expects the first text encoded twice: once here, once by the builder.
  const auto hardware = CLI::hardwareId(environment_.hostName());
  form["hid"] = encodeUrlComponent(hardware.first);
  form["sid"] = hardware.second;
  form["initiation"] = environment_.isInteractive() ? "user" : "background";
  return form.build();
}

// Sends the body and blocks until the handler has a response. The success flag in the outcome says
// only that the request was started; whether the exchange worked is for handleReply to find out.
SaveOutcome ResultSaver::post(const std::string& body, const std::string& contentType,
                              const std::string& url) const {
  // The handler is built on the environment's threads, so that pointer must be set before any
  // upload.
  auto handler = std::make_shared<Http::EventHandler>(*environment_.threads);
  std::shared_ptr<Http::IRequest> request;
  if (requestFactory_)
    request = requestFactory_->createRequest(handler, kResultUploadTimeoutMillis);
  // A request that did not start never reports, so it must not be waited for.
  if (request && request->setMethod(Http::kMethodPost) && request->setPostData(body, contentType) &&
      request->setUrl(url) && request->setMaxResponseSize(kMaxResultReplyBytes) &&
      request->start()) {
    // The request stays in scope during the wait and is released only after the handler has
    // returned its response.
    return SaveOutcome{true, handler->waitForResponse(), Error()};
  }
  return SaveOutcome{
      false, nullptr,
      Error(kErrorHttp, "INTERNAL_ERROR: Failed to construct HTTP request to ResultSaver API")};
}

// Checks the outcome from the outside in: request started, transport worked, status is 200, body
// is JSON, identifier is present. The first check that fails logs one warning and returns, so the
// listener hears only of results that can be looked up.
void ResultSaver::handleReply(const SaveOutcome& outcome) const {
  if (!outcome.success || !outcome.response) {
    writeLog(LogWarning, __LINE__, "Failure while contacting ResultSaver API: %s",
             outcome.error.message().c_str());
    return;
  }
  Http::IResponse& response = *outcome.response;
  if (!response.isOk()) {
    const Error error = response.error();
    writeLog(LogWarning, __LINE__, "HTTP failure while contacting ResultSaver API: %s (%s)",
             Http::httpErrorName(error).c_str(), error.message().c_str());
    return;
  }
  const int64_t status = response.statusCode();
  if (status == 404) {
    writeLog(LogWarning, __LINE__, "ResultSaver API not found");
    return;
  }
  // Other success codes such as 201 or 204 are treated as failures too.
  if (status != 200) {
    writeLog(LogWarning, __LINE__,
             "ResultSaver API did not return the expected 200 OK response: %ld",
             static_cast<long>(status));
    return;
  }

  const ptree& tree = response.bodyTree();
  // The validity test has to come before the first read of the tree.
  if (!response.bodyTreeOk()) {
    writeLog(LogWarning, __LINE__, "ResultSaver API returned a reply that is not valid JSON");
    return;
  }
  // The share URL is optional: without it the listener receives an empty text and the result still
  // counts as saved.
  const std::string shareUrl = tree.get_optional<std::string>("save.shareUrl").value_or("");
  const ptree* identifier = findIdentifier(tree, {"guid", "resultid"});
  if (identifier == nullptr) {
    writeLog(LogWarning, __LINE__, "ResultSaver API didn't return a result share id.");
    return;
  }
  // The identifier points into the response's tree, which the outcome keeps alive until this
  // method returns.
  if (outputter_) outputter_->onResultSaved(identifier->data(), shareUrl);
}

}  // namespace Quarn::Tachymark
