/*
 * Turns log calls into either a callback or a time-stamped line on a terminal stream. One
 * process-wide logger sits in a holder that installCliLogger fills and getCliLogger reads. A call
 * is filtered by the mask and formatted, then goes to the forwarder if one is set; otherwise it is
 * made fit for the terminal and written under the lock.
 */
#include "cli/log/CLILogger.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "cli/text/TerminalText.h"

namespace Quarn::CLI {

uint8_t gDefaultConsoleMask = LogWarning | LogError;

namespace {

std::shared_ptr<CLILogger>& cliLoggerHolder() {
  // The holder is allocated once and not deleted, so code that logs while static objects are being
  // destroyed still finds it intact.
  static auto* holder = new std::shared_ptr<CLILogger>();
  return *holder;
}

}  // namespace

CLILogger::CLILogger(std::shared_ptr<ISystemClock> clock,
                     const std::shared_ptr<IThreadFactory>& threads)
    : mask_(gDefaultConsoleMask),
      lock_(threads->createLock()),
      clock_(std::move(clock)),
      out_(&std::cout),
      err_(&std::cerr) {}

void CLILogger::logv(int level, const char* format, const std::string& file,
                     const std::string& function, int line, va_list args) {
  if ((mask_ & level) == 0) return;

  std::string message;
  if (!formatMessage(format, args, message)) {
    std::perror("Failed to format log message");
    return;
  }

  // The local copy keeps the forwarder alive through the call even when setForwarder swaps it
  // meanwhile. The forwarder gets the message as formatted, without the terminalSafe step below.
  std::shared_ptr<LogForwarder> forwarder = std::atomic_load(&forwarder_);
  if (forwarder && *forwarder) {
    (*forwarder)(level, file, function, line, message);
    return;
  }

  std::string time = clock_->timestampText(true);
  // Messages carry values from downloaded documents and servers; the terminal
  // must not act on control characters in them.
  std::string safe = terminalSafe(message, true);
  ScopedLock guard(lock_);
  std::ostream& stream = streamForLevel(level);
  stream << "[" << time << "] [" << levelName(level) << "] " << safe << "\n";
  stream.flush();
}

void CLILogger::setTraceLevel(int level) {
  // The first accepted choice wins: a level set earlier here or by setVerbosity stays. An invalid
  // level leaves configured_ false, so a later valid one still counts.
  if (configured_) return;
  if (level < 0 || level > 2) {
    writeLog(LogWarning, __LINE__, "Invalid trace level set (%d). Ignoring.", level);
    return;
  }
  mask_ = level == 2 ? (LogWarning | LogError) : (LogInfo | LogWarning | LogError);
  configured_ = true;
}

void CLILogger::setVerbosity(int count) {
  if (count == 0) {
    mask_ = LogError;
  } else if (count == 1) {
    mask_ = LogWarning | LogError;
  } else {
    // Reached by 2 and above, and by a negative count too.
    mask_ = LogInfo | LogWarning | LogError;
  }
  configured_ = true;
}

std::ostream& CLILogger::streamForLevel(int level) const {
  if (level == LogInfo || level == LogWarning || level == LogError) return *err_;
  return *out_;
}

void CLILogger::setForwarder(LogForwarder forwarder) {
  std::shared_ptr<LogForwarder> next;
  // An empty function is stored as a null pointer, which sends later lines back to the streams.
  if (forwarder) next = std::make_shared<LogForwarder>(std::move(forwarder));
  std::atomic_store(&forwarder_, next);
}

void CLILogger::setStreams(std::ostream* standardOutput, std::ostream* standardError) {
  ScopedLock guard(lock_);
  out_ = standardOutput;
  err_ = standardError;
}

void installCliLogger(std::shared_ptr<ISystemClock> clock,
                      const std::shared_ptr<IThreadFactory>& threads) {
  cliLoggerHolder() = std::make_shared<CLILogger>(std::move(clock), threads);
}

std::shared_ptr<CLILogger> getCliLogger() { return cliLoggerHolder(); }

void setTraceLevel(const std::shared_ptr<CLILogger>& logger, int level) {
  if (logger) logger->setTraceLevel(level);
}

void setVerbosity(const std::shared_ptr<CLILogger>& logger, int count) {
  if (logger) logger->setVerbosity(count);
}

}  // namespace Quarn::CLI
