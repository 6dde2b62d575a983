#include "engine/stages/KernelTransfer.h"

#include "engine/stages/Stage.h"
#include "platform/KernelAccelerator.h"

namespace Quarn {

bool runKernelTransfer(Stage& stage, const std::vector<uint8_t>& encodedCommand,
                       uint64_t transferSize, uint64_t bufferSize, int socketFd) {
  // Without the module (the usual case) this returns false at once and silently.
  KernelAccelerator accelerator(&stage, encodedCommand, transferSize, bufferSize, socketFd,
                                stage.getAcceleratorDevice(), nullptr);
  return accelerator.runTransfer();
}

}  // namespace Quarn
