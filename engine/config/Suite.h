// The typed engine configuration of one run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/config/Engine.h"
#include "engine/config/Server.h"
#include "engine/config/Stage.h"
#include "platform/Url.h"

namespace Quarn::Config {

// Held by the engine context, copied whole into every suite and into every
// server-selection candidate, edited by the runner through its setters.
class Suite {
 public:
  // Every default: the default packet-loss record, no stages, no servers, no test
  // identifier, no source binding, 60 progress reports per second.
  Suite();
  // As the default, with that one server as the whole server list.
  explicit Suite(const Server& server);
  // The stage list is latency, download, upload (upload before download when
  // engine.isUploadFirst); one default server record; a fresh test identifier.
  Suite(const Engine& engine, const Dynamic& dynamic, const ServerSelection& serverSelection,
        const Latency& latency, const PacketLoss& packetLoss, const Stage& upload,
        const Stage& download);
  virtual ~Suite() = default;
  Suite(const Suite&) = default;
  Suite& operator=(const Suite&) = default;

  virtual Engine& getEngine() { return engine_; }
  virtual const Engine& getEngine() const { return engine_; }
  virtual Engine& setEngine(const Engine& engine);
  // The first server of the list; a default record (no host) when the list is empty.
  virtual const Server& getServer() const;
  virtual const std::vector<Server>& getServers() const { return servers_; }
  // The list becomes exactly this one server.
  virtual void setServer(const Server& server);
  virtual void setServers(const std::vector<Server>& servers);
  virtual const ServerSelection& getServerSelection() const { return serverSelection_; }
  virtual void setServerSelection(const ServerSelection& serverSelection);
  virtual void addStage(const Stage& stage);
  virtual const std::vector<Stage>& getStages() const { return stages_; }
  virtual void setStages(const std::vector<Stage>& stages);
  virtual void setPacketLoss(const PacketLoss& packetLoss);
  virtual const PacketLoss& getPacketLoss() const { return packetLoss_; }
  virtual Dynamic& setDynamic(const Dynamic& dynamic);
  virtual const Dynamic& getDynamic() const { return dynamic_; }

  // No key of the configuration document sets it.
  bool isCommandRotationEnabled() const { return commandRotationEnabled_; }
  void setCommandRotationEnabled(bool enabled) { commandRotationEnabled_ = enabled; }
  const std::string& getTestUuid() const { return testUuid_; }
  void setTestUuid(const std::string& testUuid) { testUuid_ = testUuid; }
  const SourceBinding& getSourceBinding() const { return sourceBinding_; }
  void setSourceBinding(const SourceBinding& binding) { sourceBinding_ = binding; }
  uint8_t getProgressUpdateRate() const { return progressUpdateRate_; }
  // A rate of 0 is ignored.
  void setProgressUpdateRate(uint8_t rate);
  // 1000000 / rate, in whole microseconds.
  uint64_t getProgressIntervalMicros() const;
  // The measure method of the first stage of that type; client (1) when there is none.
  uint32_t getMeasureMethod(StageType type) const;
  const LoadedLatency& getLoadedLatency() const { return loadedLatency_; }
  void setLoadedLatency(const LoadedLatency& loadedLatency) { loadedLatency_ = loadedLatency; }

 private:
  Engine engine_;
  Dynamic dynamic_;
  ServerSelection serverSelection_;
  PacketLoss packetLoss_;
  std::vector<Stage> stages_;
  SourceBinding sourceBinding_;
  std::vector<Server> servers_;
  std::string testUuid_;
  bool commandRotationEnabled_ = false;
  uint8_t progressUpdateRate_ = kDefaultProgressUpdateRate;
  LoadedLatency loadedLatency_;
};

// The suite record of a configuration document's tree (its "suite" object; the
// "servers" list is the engine context's). Strategy errors are thrown as
// ConfigurationError; missing keys take their defaults.
Suite parseSuite(const ptree& document);

}  // namespace Quarn::Config
