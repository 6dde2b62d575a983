// What the kernel accelerator needs from the download or upload stage whose
// transfer it carries out. The engine's transfer stages implement it; the
// platform never sees the engine's stage classes.
#pragma once

#include <cstdint>

#include "platform/Error.h"

namespace Quarn {

// Stage type numbers the accelerator serves (the engine's StageType values).
enum AcceleratedStageType : uint32_t {
  kAcceleratedDownload = 3,
  kAcceleratedUpload = 4,
};

// Every operation is called on the stage's own connection thread, from inside
// KernelAccelerator::runTransfer.
class IAcceleratedStage {
 public:
  virtual ~IAcceleratedStage() = default;

  // The stage's type number: kAcceleratedDownload, kAcceleratedUpload or any
  // other value (which the accelerator refuses).
  virtual uint32_t acceleratedStageType() = 0;
  // The stage's TransferFlags bits, read when the request is built.
  virtual uint8_t acceleratedTransferFlags() = 0;
  // False once the stage is done, cancelled or its calculator complete; the
  // accelerator polls until then.
  virtual bool isRunning() = 0;
  // Adds bytes the module moved to the stage's count of unreported bytes.
  virtual void addUnreportedBytes(uint64_t bytes) = 0;
  // Reports the unreported bytes as progress (at most once per progress
  // interval unless `force`); the accelerator passes false.
  virtual void onProgress(bool force) = 0;
  // The transfer ended because the stage stopped running: report its result.
  virtual void complete() = 0;
  // The transfer failed while the stage was running.
  virtual void onError(const Error& error) = 0;
};

}  // namespace Quarn
