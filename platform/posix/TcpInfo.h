// The kernel's record of a TCP connection (TCP_INFO), read through the
// socket-call seam. Kept apart: the C library's declaration of the record
// stops short of the counters needed here, and the kernel's own header
// cannot share a file with the C library's.
#pragma once

#include "platform/Socket.h"
#include "platform/posix/SocketApi.h"

namespace Quarn::Posix {

// Fills the counts of `counters` that the record of `fd` holds (all but the
// receive buffer); leaves what the kernel does not report at -1. False when
// the record cannot be read.
bool readTcpCounters(SocketApi& api, int fd, TcpCounters& counters);

}  // namespace Quarn::Posix
