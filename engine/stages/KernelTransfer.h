// Where a download or upload stage hands its whole transfer to the kernel
// accelerator, when the suite found one and the stage allows it.
#pragma once

#include <cstdint>
#include <vector>

namespace Quarn {

class Stage;

// Runs the transfer of `stage` inside the kernel: `encodedCommand` is the command line
// as it would go on the socket, `transferSize` the bytes it names, `bufferSize` the
// stage's buffer and `socketFd` its connected socket. True once the accelerator took
// the transfer (it then reports progress and completes the stage itself); false when
// it did not, and the stage moves the data through its socket. Stage thread.
bool runKernelTransfer(Stage& stage, const std::vector<uint8_t>& encodedCommand,
                       uint64_t transferSize, uint64_t bufferSize, int socketFd);

}  // namespace Quarn
