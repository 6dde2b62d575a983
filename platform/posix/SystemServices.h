#pragma once

#include "platform/SystemServices.h"

namespace Quarn::Posix {

// The operating system's clock, threads, sockets and accelerator device.
SystemServices makeSystemServices();

}  // namespace Quarn::Posix
