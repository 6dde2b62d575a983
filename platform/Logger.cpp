/*
 * Carries log messages from call sites to whichever logger is installed for the process, and
 * supplies the default one that prints to a stream. A call through writeLog takes its own
 * reference to the installed logger, then passes the format and argument list to logv, where
 * DefaultLogger expands them through formatMessage and prints one line under its lock. The shared
 * holder is read and replaced with atomic operations, so a logger can be swapped while other
 * threads log. Messages sent before a logger is installed are dropped.
 */
#include "platform/Logger.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include <boost/format.hpp>

#include "platform/Clock.h"

namespace Quarn {

namespace {

// Allocated once and never destroyed, so that threads still logging while the
// process ends never see a destroyed holder.
std::shared_ptr<ILogger>& engineLoggerHolder() {
  static auto* holder = new std::shared_ptr<ILogger>();
  return *holder;
}

}  // namespace

void ILogger::log(int level, const char* format, const char* file, const char* function, int line,
                  ...) {
  va_list args;
  va_start(args, line);
  // logv takes std::string references, and building a string from a null pointer is undefined, so
  // null names become empty texts here.
  logv(level, format, file ? file : "", function ? function : "", line, args);
  va_end(args);
}

std::string logLevelName(int level) {
  switch (level) {
    case LogDebug:
      return "debug";
    case LogInfo:
      return "info";
    case LogWarning:
      return "warning";
    case LogError:
      return "error";
    default:
      return "unknown";
  }
}

std::string ILogger::levelName(int level) const { return logLevelName(level); }

void ILogger::event(const std::string&, const std::map<std::string, std::string>&) {}

std::shared_ptr<ILogger> getEngineLogger() { return std::atomic_load(&engineLoggerHolder()); }

void setEngineLogger(const std::shared_ptr<ILogger>& logger) {
  // The old logger is released here, after the exchange has dropped its lock.
  std::shared_ptr<ILogger> previous = std::atomic_exchange(&engineLoggerHolder(), logger);
}

void writeLog(int level, int line, const char* format, ...) {
  // This local reference keeps the logger alive until logv returns, even if another thread
  // installs a different one meanwhile.
  std::shared_ptr<ILogger> logger = getEngineLogger();
  if (!logger) return;
  va_list args;
  va_start(args, format);
  logger->logv(level, format, std::string(), std::string(), line, args);
  va_end(args);
}

bool formatMessage(const char* format, va_list args, std::string& out) {
  // Twice the format's length is a first guess that often saves a second pass; the extra byte
  // keeps the buffer non-empty for an empty format.
  std::vector<char> buffer(std::strlen(format) * 2 + 1, '\0');
  for (;;) {
    va_list attempt;
    // vsnprintf uses up the list it is given, so each pass works on a copy and `args` stays fresh
    // for a retry.
    va_copy(attempt, args);
    int result = std::vsnprintf(buffer.data(), buffer.size(), format, attempt);
    va_end(attempt);
    if (result < 0) return false;
    // The result excludes the terminator, so an equal size does not fit. Format "%s" starts with 5
    // bytes; "hello" returns 5, the buffer grows to 6 and the second pass succeeds.
    if (static_cast<size_t>(result) < buffer.size()) {
      out.assign(buffer.data(), static_cast<size_t>(result));
      return true;
    }
    buffer.assign(static_cast<size_t>(result) + 1, '\0');
  }
}

std::string eventName(EngineEvent event) {
  switch (event) {
    case EngineEvent::TestStart:
      return "testStart";
    case EngineEvent::ServerSelectionStart:
      return "serverSelectionStart";
    case EngineEvent::ServerSelectionEnd:
      return "serverSelectionEnd";
    case EngineEvent::ServerSelectionFail:
      return "serverSelectionFail";
    case EngineEvent::ServerSelectionHostStart:
      return "serverSelectionHostStart";
    case EngineEvent::ServerSelectionHostEnd:
      return "serverSelectionHostEnd";
    case EngineEvent::ServerSelectionHostFail:
      return "serverSelectionHostFail";
    case EngineEvent::ServerHTTPFallback:
      return "serverHTTPFallback";
  }
  return "unknownEvent";
}

std::string eventAttributeName(EventAttribute attribute) {
  // Indexed by the enumerator's value, so the order must follow EventAttribute from 0 to 9; a
  // value such as 10 gives "unknownAttribute".
  static const char* const names[] = {"serverId",     "latency",     "jitter",       "serverIp",
                                      "errorCode",    "errorDesc",   "versionMajor", "versionMinor",
                                      "versionPatch", "versionBuild"};
  int index = static_cast<int>(attribute);
  if (index < 0 || index >= static_cast<int>(sizeof(names) / sizeof(names[0]))) {
    return "unknownAttribute";
  }
  return names[index];
}

void logEvent(const std::shared_ptr<ILogger>& logger, const std::string& name) {
  if (logger) logger->event(name, {});
}

DefaultLogger::DefaultLogger(std::shared_ptr<ISystemClock> clock,
                             const std::shared_ptr<IThreadFactory>& threads)
    : lock_(threads->createLock()), clock_(std::move(clock)), stream_(&std::cerr) {}

void DefaultLogger::logv(int level, const char* format, const std::string& file,
                         const std::string& function, int line, va_list args) {
  std::string time = clock_->timestampText(true);
  std::string fileName = file;
  // Keeps what follows the last slash: "platform/Logger.cpp" becomes "Logger.cpp", and an empty
  // name stays empty.
  size_t slash = fileName.rfind('/');
  if (slash != std::string::npos) fileName = fileName.substr(slash + 1);

  std::string message;
  bool formatted = formatMessage(format, args, message);
  // Saved at once, because taking the lock or writing to the stream may change errno before the
  // failure line prints it.
  int savedErrno = errno;

  ScopedLock guard(lock_);
  if (!formatted) {
    *stream_ << boost::format("%s: [%s] Failed to format: %s (%s | %s | %s:%d)") % time %
                    std::strerror(savedErrno) % format % levelName(level) % function % fileName %
                    line
             << std::endl;
  } else {
    *stream_ << boost::format("%s: %s (%s | %s | %s:%d)") % time % message % levelName(level) %
                    function % fileName % line
             << std::endl;
  }
}

void DefaultLogger::setOutputStream(std::ostream* stream) {
  // Waits for a line in progress to finish. The stream is not owned and must stay valid while this
  // logger can still write to it.
  ScopedLock guard(lock_);
  stream_ = stream;
}

}  // namespace Quarn
