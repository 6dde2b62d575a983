// The run as JSON for programs: the final result document ("json",
// "json-pretty"), or one document per event and the result last ("jsonl").
// Log lines and the error of a failed run are JSON documents in every mode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "cli/config/AppConfiguration.h"
#include "cli/output/BaseEventListener.h"
#include "cli/output/OutputterFactory.h"

namespace Quarn::Tachymark {

// Value texts for the documents' property trees. The tree stores every value as
// text and the writer quotes all of them; after jsonDocumentText each of these
// comes out as the JSON type it stands for.
namespace JsonValueText {
// A string that stays a string whatever it looks like ("12", "true", "null"),
// with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string text(const std::string& value);
// A number with 17 significant digits in plain decimal notation (0.1 is
// 0.10000000000000001, 1.0 is 1, 1e-05 is 0.000010000000000000001); null for
// NaN and the infinities, which JSON cannot express.
std::string number(double value);
std::string integer(int64_t value);
std::string boolean(bool value);
// null, and the empty array and object (an empty tree would be written "").
extern const char* const kNull;
extern const char* const kEmptyArray;
extern const char* const kEmptyObject;
}  // namespace JsonValueText

// The document's JSON text, indented when `pretty`, ending with a line break.
// Values must come from JsonValueText; the text is then valid JSON.
std::string jsonDocumentText(const boost::property_tree::ptree& document, bool pretty);

class JSONOutputter : public PersistingOutputter {
 public:
  enum class Mode : uint32_t {
    Pretty = 0,   // "json-pretty": the final documents, indented
    Compact = 1,  // "json": the final documents on one line each
    Lines = 2,    // "jsonl": one line per event, the result last
  };
  // At most one bandwidth progress event per this interval, on the monotonic clock.
  static constexpr int64_t kProgressIntervalMicros = 100000;

  // `appConfig` outlives the outputter.
  JSONOutputter(const AppConfiguration* appConfig, OutputSettings settings, Mode mode,
                ConsoleOutput output);

  Mode getMode() const { return mode_; }

  // IEventListener
  // A "log" document on the level's stream.
  void logMessage(unsigned level, const std::string& file, const std::string& function, int line,
                  const std::string& message) override;
  // Lines mode: a "ping" event for every latency reading; a "download" or
  // "upload" event when the byte count changed and more than the interval passed.
  void onProgress(const Reading& reading) override;
  // Lines mode: a "download" or "upload" event for a transfer stage.
  void onStageCompleted(const Reading& reading) override;
  // The "result" document.
  void onTestCompleted(const Result::TestResult& result) override;
  // {"error": message}; the caller then ends the process with status 2.
  void onTestFailed(const std::string& message) override;
  // Keeps the network texts for the result; lines mode: a "testStart" event.
  void onTestStarted(const std::string& serverAddress, const NetworkInfo& networkInfo) override;
  // A "serverList" document (lines mode: one per server).
  void showServerList(const std::vector<Config::Server>& servers) override;
  // With the selection-details option: one entry per candidate, printed with
  // the selection.
  void onServerLatency(const Config::Server& server, int64_t latencyMicros) override;
  void onServerFailed(const Config::Server& server, const Error& error) override;
  // With the selection-details option: the selection object, kept for the
  // result; lines mode: a "serverSelection" event.
  void onServerSelectionCompleted(const Config::Server& server, int64_t latencyMicros) override;

 private:
  using ptree = boost::property_tree::ptree;

  // The caller holds output_.lock for all of these.
  void emit(const ptree& document);
  void putHeader(ptree& document, const std::string& type);
  ptree bandwidthObject(const Reading& reading, bool final) const;
  void putNetworkSection(ptree& document) const;
  void putDeltaFigures(ptree& bandwidth, const Reading& reading);

  const AppConfiguration* appConfig_;
  const Mode mode_;
  int64_t lastProgressMicros_ = 0;   // guarded by output_.lock; monotonic
  uint64_t lastEmittedBytes_ = 0;    // guarded by output_.lock; of any bandwidth event
  ptree selection_;                  // guarded by output_.lock
  ptree selectionEntries_;           // guarded by output_.lock
  bool selectionCompleted_ = false;  // guarded by output_.lock
  Reading previousReading_;          // guarded by output_.lock; for the delta figures
};

// The format table's makers: "json" (lines mode when the progress option is
// yes), "jsonl" and "json-pretty".
std::shared_ptr<IEventListener> makeJsonOutputter(const OutputterArguments& arguments);
std::shared_ptr<IEventListener> makeJsonLinesOutputter(const OutputterArguments& arguments);
std::shared_ptr<IEventListener> makeJsonPrettyOutputter(const OutputterArguments& arguments);

}  // namespace Quarn::Tachymark
