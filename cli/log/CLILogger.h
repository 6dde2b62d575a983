// The console logger: the program's logger and, from start-up on, the engine logger.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "platform/Clock.h"
#include "platform/Logger.h"
#include "platform/Threading.h"

namespace Quarn::CLI {

// Receives each formatted line once an output formatter exists (level, file,
// function, line, message).
using LogForwarder =
    std::function<void(int, const std::string&, const std::string&, int, const std::string&)>;

class CLILogger : public ILogger {
 public:
  CLILogger(std::shared_ptr<ISystemClock> clock, const std::shared_ptr<IThreadFactory>& threads);

  // ILogger
  void logv(int level, const char* format, const std::string& file, const std::string& function,
            int line, va_list args) override;

  // Trace levels 0 and 1 show information, 2 warnings; ignored once a level is configured.
  void setTraceLevel(int level);
  // 0: errors, 1: warnings, more: information. Always applies.
  void setVerbosity(int count);

  uint8_t mask() const { return mask_; }
  bool configured() const { return configured_; }

  // The stream each level goes to: standard error for info, warning and error.
  std::ostream& streamForLevel(int level) const;
  // Output formatters write under this lock so their lines never interleave with ours.
  std::shared_ptr<ILock> getLock() const { return lock_; }

  // Hands lines to the output formatter instead of the terminal streams.
  void setForwarder(LogForwarder forwarder);

  // For tests: the streams standard error and standard output map to.
  void setStreams(std::ostream* standardOutput, std::ostream* standardError);

 private:
  // The mask is chosen on the main thread during option parsing, before any
  // other thread exists, and only read afterwards.
  uint8_t mask_;
  bool configured_ = false;
  std::shared_ptr<ILock> lock_;
  std::shared_ptr<ISystemClock> clock_;
  std::shared_ptr<LogForwarder> forwarder_;  // swapped atomically
  std::ostream* out_;
  std::ostream* err_;
};

// The start mask of every new console logger: warnings and errors.
extern uint8_t gDefaultConsoleMask;

void installCliLogger(std::shared_ptr<ISystemClock> clock,
                      const std::shared_ptr<IThreadFactory>& threads);
std::shared_ptr<CLILogger> getCliLogger();

void setTraceLevel(const std::shared_ptr<CLILogger>& logger, int level);
void setVerbosity(const std::shared_ptr<CLILogger>& logger, int count);

}  // namespace Quarn::CLI
