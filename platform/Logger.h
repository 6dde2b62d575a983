// Logging interface and the process-wide engine logger.
#pragma once

#include <cstdarg>
#include <map>
#include <memory>
#include <string>

#include "platform/Threading.h"

#if defined(__GNUC__)
#define TACHYMARK_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define TACHYMARK_PRINTF(fmt, first)
#endif

namespace Quarn {

class ISystemClock;

// One bit per level; a log call carries exactly one of them.
enum LogLevel : int {
  LogDebug = 1,
  LogInfo = 2,
  LogWarning = 4,
  LogError = 8,
};

// "debug", "info", "warning" or "error" for one level bit; "unknown" otherwise.
std::string logLevelName(int level);

class ILogger {
 public:
  virtual ~ILogger() = default;

  // Writes one message. `format` is printf-style and comes from the program,
  // never from outside input. Called from any thread.
  virtual void logv(int level, const char* format, const std::string& file,
                    const std::string& function, int line, va_list args) = 0;

  // Variadic front of logv; the compiler checks the arguments against the format.
  void log(int level, const char* format, const char* file, const char* function, int line, ...)
      TACHYMARK_PRINTF(3, 7);

  // logLevelName unless a logger names its levels otherwise.
  virtual std::string levelName(int level) const;
  // Named engine events; both loggers of the program ignore them.
  virtual void event(const std::string& name, const std::map<std::string, std::string>& attributes);
  virtual void reservedHook() {}
};

// A copy of the installed engine logger; empty while none is installed.
std::shared_ptr<ILogger> getEngineLogger();
void setEngineLogger(const std::shared_ptr<ILogger>& logger);

// The call convention of every log site: fetch the engine logger, drop the
// message when there is none, log with empty file and function texts.
void writeLog(int level, int line, const char* format, ...) TACHYMARK_PRINTF(3, 4);

// Formats with vsnprintf into a buffer that grows to the exact size needed.
// Returns false when vsnprintf rejects the format.
bool formatMessage(const char* format, va_list args, std::string& out);

enum class EngineEvent : int {
  TestStart = 0,
  ServerSelectionStart = 1,
  ServerSelectionEnd = 2,
  ServerSelectionFail = 3,
  ServerSelectionHostStart = 4,
  ServerSelectionHostEnd = 5,
  ServerSelectionHostFail = 6,
  ServerHTTPFallback = 7,
};

enum class EventAttribute : int {
  ServerId = 0,
  Latency = 1,
  Jitter = 2,
  ServerIp = 3,
  ErrorCode = 4,
  ErrorDesc = 5,
  VersionMajor = 6,
  VersionMinor = 7,
  VersionPatch = 8,
  VersionBuild = 9,
};

std::string eventName(EngineEvent event);
std::string eventAttributeName(EventAttribute attribute);
void logEvent(const std::shared_ptr<ILogger>& logger, const std::string& name);

// The engine's own logger, installed when the engine is set up with none installed.
// Writes every level to its stream (standard error unless replaced).
class DefaultLogger : public ILogger {
 public:
  DefaultLogger(std::shared_ptr<ISystemClock> clock,
                const std::shared_ptr<IThreadFactory>& threads);

  // ILogger
  void logv(int level, const char* format, const std::string& file, const std::string& function,
            int line, va_list args) override;

  void setOutputStream(std::ostream* stream);

 private:
  std::shared_ptr<ILock> lock_;
  std::shared_ptr<ISystemClock> clock_;
  std::ostream* stream_;  // guarded by lock_
};

}  // namespace Quarn
