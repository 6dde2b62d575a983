// Where an outputter writes, and the one lock that keeps its state and its
// lines whole while engine threads, the main thread and log lines meet.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>

#include "platform/Clock.h"
#include "platform/SystemServices.h"
#include "platform/Threading.h"

namespace Quarn::Tachymark {

struct ConsoleOutput {
  // The console logger's lock (recursive); the exit helper takes it too, so a
  // line being written is finished before the process ends.
  std::shared_ptr<ILock> lock;
  std::ostream* out = nullptr;                        // standard output
  std::function<std::ostream&(int level)> logStream;  // the stream for a log level
  std::shared_ptr<ISystemClock> clock;                // redraw intervals (monotonic)
};

// The console logger's lock and streams with the system's clock; when no console
// logger is installed, a lock of its own, standard output and standard error.
ConsoleOutput consoleOutput(const SystemServices& services);

}  // namespace Quarn::Tachymark
