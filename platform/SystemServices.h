// The process's system services: made once at start-up and handed down to what
// needs them, so nothing below main reaches for the operating system on its own.
#pragma once

#include <memory>

#include "platform/AcceleratorDevice.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "platform/Threading.h"

namespace Quarn {

struct SystemServices {
  std::shared_ptr<SystemClockBase> clock;   // wall and monotonic time
  std::shared_ptr<IThreadFactory> threads;  // threads, locks, semaphores
  std::shared_ptr<ISocketFactory> sockets;  // sockets and name resolvers
  // The kernel accelerator's device.
  std::shared_ptr<IAcceleratorDevice> acceleratorDevice;
};

}  // namespace Quarn
