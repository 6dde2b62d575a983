/*
 * Builds and holds the settings of one run. parseSuite reads each section of the document into its
 * own record, then hands the records to the long constructor, which orders the stages and creates
 * the test identifier. The record setters copy what they are given, so later changes to the
 * caller's object do not reach the suite.
 */
#include "engine/config/Suite.h"

#include "platform/Encoding.h"

namespace Quarn::Config {

Suite::Suite() = default;

Suite::Suite(const Server& server) : servers_{server} {}

Suite::Suite(const Engine& engine, const Dynamic& dynamic, const ServerSelection& serverSelection,
             const Latency& latency, const PacketLoss& packetLoss, const Stage& upload,
             const Stage& download)
    : engine_(engine),
      dynamic_(dynamic),
      serverSelection_(serverSelection),
      packetLoss_(packetLoss),
      servers_{Server()},
      testUuid_(generateUuid()) {
  // The list holds plain Stage values, so the Latency part is cut off here; Latency adds no
  // fields, so no setting is lost.
  stages_.push_back(latency);
  if (engine.isUploadFirst) {
    stages_.push_back(upload);
    stages_.push_back(download);
  } else {
    stages_.push_back(download);
    stages_.push_back(upload);
  }
}

Engine& Suite::setEngine(const Engine& engine) {
  engine_ = engine;
  return engine_;
}

const Server& Suite::getServer() const {
  // An empty list gives a record without host, which the connecting code reports
  // as an ordinary error instead of reading past the end of the list.
  static const Server kNoServer;
  // The reference may point into the list, so use it only until the list is next changed.
  return servers_.empty() ? kNoServer : servers_.front();
}

void Suite::setServer(const Server& server) { servers_.assign(1, server); }

void Suite::setServers(const std::vector<Server>& servers) { servers_ = servers; }

void Suite::setServerSelection(const ServerSelection& serverSelection) {
  serverSelection_ = serverSelection;
}

void Suite::addStage(const Stage& stage) { stages_.push_back(stage); }

void Suite::setStages(const std::vector<Stage>& stages) { stages_ = stages; }

void Suite::setPacketLoss(const PacketLoss& packetLoss) { packetLoss_ = packetLoss; }

Dynamic& Suite::setDynamic(const Dynamic& dynamic) {
  dynamic_ = dynamic;
  return dynamic_;
}

void Suite::setProgressUpdateRate(uint8_t rate) {
  if (rate != 0) progressUpdateRate_ = rate;
}

uint64_t Suite::getProgressIntervalMicros() const {
  // Integer division drops the fraction: 60 reports per second give 16666 µs. The test for 0 keeps
  // the division defined.
  return progressUpdateRate_ == 0 ? 0 : 1000000 / progressUpdateRate_;
}

uint32_t Suite::getMeasureMethod(StageType type) const {
  for (const Stage& stage : stages_) {
    if (stage.type == type) return stage.measureMethod;
  }
  return kMeasureMethodClient;
}

Suite parseSuite(const ptree& document) {
  // Read before the upload and download stages, whose defaults come from this record.
  Engine engine = parseEngine(findNode(&document, "suite.global.engine"));
  Dynamic dynamic = parseDynamic(findNode(&document, "suite.global.dynamic"));
  LoadedLatency loadedLatency =
      parseLoadedLatency(findNode(&document, "suite.global.loadedLatency"));
  ServerSelection serverSelection =
      parseServerSelection(findNode(&document, "suite.testStage.serverSelection"));
  Latency latency = parseLatencyStage(findNode(&document, "suite.testStage.latency"));
  PacketLoss packetLoss = parsePacketLossStage(findNode(&document, "suite.testStage.packetLoss"));
  Stage upload =
      parseStageConfig(findNode(&document, "suite.testStage.upload"), StageType::Upload, engine);
  Stage download = parseStageConfig(findNode(&document, "suite.testStage.download"),
                                    StageType::Download, engine);
  Suite suite(engine, dynamic, serverSelection, latency, packetLoss, upload, download);
  // The constructor does not take this record, so without this call the suite would keep the
  // default one.
  suite.setLoadedLatency(loadedLatency);
  return suite;
}

}  // namespace Quarn::Config
