// Small stand-ins for the engine's latency, download and upload stages, built on
// the stage base, for integration tests of the suite and the threaded stage
// runner against the test server: real connections, real threads and the real
// calculator, with the plainest form of each transfer (fixed sizes, no
// adaptation). They report as the engine's stages do: errors through the stage
// base, a latency stage's failure as one summary error of code 0.
#pragma once

#include <memory>

#include "engine/StageFactory.h"
#include "engine/stages/Stage.h"

namespace Quarn::Testing {

class ProbeStageFactory : public IStageFactory {
 public:
  // Download requests and upload passes of this many bytes.
  static constexpr uint64_t kTransferSize = 65536;

  // IStageFactory: latency, download and upload; nothing for other types.
  std::shared_ptr<BaseStage> createStage(const std::shared_ptr<IStageHost>& suite,
                                         const StageRequest& request) override;
};

}  // namespace Quarn::Testing
