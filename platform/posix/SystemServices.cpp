/*
 * Assembles the POSIX implementations into one SystemServices. Every call creates new objects, and
 * they are passed by position, so their order must match what SystemServices expects.
 */
#include "platform/posix/SystemServices.h"

#include "platform/posix/AcceleratorDeviceApi.h"
#include "platform/posix/SocketFactory.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/Threads.h"

namespace Quarn::Posix {

SystemServices makeSystemServices() {
  return SystemServices{std::make_shared<SystemClock>(), std::make_shared<ThreadFactory>(),
                        std::make_shared<SocketFactory>(),
                        std::make_shared<AcceleratorDeviceApi>()};
}

}  // namespace Quarn::Posix
