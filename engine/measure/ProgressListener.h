// What a running suite's stages report: readings, failures and side information.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/connection/NetworkInfo.h"
#include "engine/measure/Reading.h"
#include "platform/Error.h"

namespace Quarn {

class Suite;
struct InvalidTimestampNotice;

namespace Performance {
struct CpuSample;
}

namespace EngineStats::LoadedLatency {
struct Measurement;
}

// Every operation arrives on an engine thread (connection, monitor, receiver or
// smoothing threads), several at a time for different stages and suites; each
// implementation guards its own state. `source` is the suite whose stage reports.
class IProgressListener {
 public:
  virtual ~IProgressListener() = default;

  // A progress reading of a running stage.
  virtual void onProgress(const std::shared_ptr<Suite>& source, const Reading& reading) = 0;
  // The stage finished; `reading` is its final result.
  virtual void onStageCompleted(const std::shared_ptr<Suite>& source, const Reading& reading) = 0;
  // The stage failed with `error`.
  virtual void onStageFailed(const std::shared_ptr<Suite>& source, const Error& error) = 0;
  // The suite clock went backwards between two samples; sent just before the
  // onProgress of the same update.
  virtual void onInvalidTimestamp(const std::shared_ptr<Suite>& source,
                                  const InvalidTimestampNotice& notice) {
    (void)source;
    (void)notice;
  }
  // The test server's resolved address as text (empty when unknown) and the local
  // network information with the external address the server reported.
  virtual void onNetworkInfo(const std::shared_ptr<Suite>& source, const std::string& remoteAddress,
                             const NetworkInfo& networkInfo) {
    (void)source;
    (void)remoteAddress;
    (void)networkInfo;
  }
  // The server's version from its greeting.
  virtual void onServerVersion(const std::shared_ptr<Suite>& source, uint32_t major, uint32_t minor,
                               uint32_t patch, const std::string& build) {
    (void)source;
    (void)major;
    (void)minor;
    (void)patch;
    (void)build;
  }
  // One CPU load sample. Nothing in this system produces them; the operation keeps its place.
  virtual void onCpuMetrics(const Performance::CpuSample& sample) { (void)sample; }
  // One loaded-latency measurement of the given measurement type.
  virtual void onLoadedLatency(uint32_t measurementType,
                               const EngineStats::LoadedLatency::Measurement& measurement) {
    (void)measurementType;
    (void)measurement;
  }
};

// Every operation empty: for listeners that care about a few reports only.
class IProgressListenerBase : public IProgressListener {
 public:
  // IProgressListener
  void onProgress(const std::shared_ptr<Suite>& source, const Reading& reading) override {
    (void)source;
    (void)reading;
  }
  void onStageCompleted(const std::shared_ptr<Suite>& source, const Reading& reading) override {
    (void)source;
    (void)reading;
  }
  void onStageFailed(const std::shared_ptr<Suite>& source, const Error& error) override {
    (void)source;
    (void)error;
  }
};

}  // namespace Quarn
