#include "engine/stages/KernelTransfer.h"

namespace Quarn {

bool runKernelTransfer(Stage& stage, const std::vector<uint8_t>& encodedCommand,
                       uint64_t transferSize, uint64_t bufferSize, int socketFd) {
  // This build carries no accelerator driver: every transfer goes through the socket.
  (void)stage;
  (void)encodedCommand;
  (void)transferSize;
  (void)bufferSize;
  (void)socketFd;
  return false;
}

}  // namespace Quarn
