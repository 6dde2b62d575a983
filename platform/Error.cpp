/*
 * Builds error records from codes, errno values and resolver results, and turns them into text and
 * log lines. Causes are shared constant records, so copying an error does not copy its chain. The
 * constructors and moves keep the first cause equal to the front of the list, or both empty.
 * Descriptions follow only that first cause, and both log methods print them.
 */
#include "platform/Error.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "platform/Logger.h"

namespace Quarn {

namespace {

// strerror is not thread-safe; engine threads build errors at the same time.
std::string errnoText(int value) {
  char buffer[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU variant returns the text, which need not be in the buffer; the other variant returns a
  // status and fills the buffer.
  return strerror_r(value, buffer, sizeof(buffer));
#else
  if (strerror_r(value, buffer, sizeof(buffer)) != 0)
    return "Unknown error " + std::to_string(value);
  return buffer;
#endif
}

const char kUnknownError[] = "Unknown error";

}  // namespace

Error::Error(uint32_t code, std::string message) : code_(code), message_(std::move(message)) {}

Error::Error(uint32_t code, uint32_t subCode, std::string message)
    : code_(code), subCode_(subCode), message_(std::move(message)) {}

Error::Error(uint32_t code, std::string message, const Error& cause)
    : Error(code, 0, std::move(message), cause) {}

// The list is initialised from cause_, so cause_ must stay declared before causes_ in the class.
Error::Error(uint32_t code, uint32_t subCode, std::string message, const Error& cause)
    : code_(code),
      subCode_(subCode),
      message_(std::move(message)),
      cause_(std::make_shared<const Error>(cause)),
      causes_{cause_} {}

Error::Error(uint32_t code, std::string message, const std::list<Error>& causes)
    : code_(code), message_(std::move(message)) {
  for (const Error& each : causes) causes_.push_back(std::make_shared<const Error>(each));
  if (!causes_.empty()) cause_ = causes_.front();
}

Error::Error(Error&& other) noexcept
    : code_(other.code_),
      subCode_(other.subCode_),
      message_(std::move(other.message_)),
      cause_(std::move(other.cause_)),
      causes_(std::move(other.causes_)) {
  // A moved-from list has unspecified contents, whereas a moved-from shared pointer is empty;
  // clearing keeps the two in agreement.
  other.causes_.clear();
}

Error& Error::operator=(Error&& other) noexcept {
  // Without this test, moving an error onto itself would clear its own causes.
  if (this != &other) {
    code_ = other.code_;
    subCode_ = other.subCode_;
    message_ = std::move(other.message_);
    cause_ = std::move(other.cause_);
    causes_ = std::move(other.causes_);
    other.causes_.clear();
  }
  return *this;
}

Error Error::fromErrno(int errnoValue) {
  if (errnoValue == 0) return Error(kErrorUnknown, kUnknownError);
  return Error(kErrorSystem, static_cast<uint32_t>(errnoValue), errnoText(errnoValue));
}

Error Error::fromLastErrno() { return fromErrno(errno); }

Error Error::fromGaiError(int gaiResult) {
  // errno must still be the one the resolver call left, so convert the result before making any
  // other call.
  if (gaiResult == EAI_SYSTEM) return fromLastErrno();
  if (gaiResult == 0) return Error(kErrorUnknown, kUnknownError);
  // Results may be negative: -2 is stored as 4294967294, and the cast to int in the log methods
  // shows -2 again.
  return Error(kErrorResolve, static_cast<uint32_t>(gaiResult), gai_strerror(gaiResult));
}

bool Error::operator==(const Error& other) const {
  return code_ == other.code_ && subCode_ == other.subCode_ && message_ == other.message_;
}

std::string Error::describe() const {
  // A read past SO_RCVTIMEO fails with EAGAIN, whose text says nothing of time.
  if (code_ == kErrorSystem && (subCode_ == EAGAIN || subCode_ == EWOULDBLOCK)) return "Timed out";
  const std::string slot = ": ";
  // The length test comes first because the subtraction would wrap for a message under two
  // characters, and compare would then throw.
  if (message_.size() < slot.size() ||
      message_.compare(message_.size() - slot.size(), slot.size(), slot) != 0) {
    return message_;
  }
  return message_ + (cause_ ? cause_->describe() : std::string("no cause known"));
}

void Error::logWarning(const std::string& prefix) const {
  writeLog(LogWarning, __LINE__, "%s: [%d] %s", prefix.empty() ? "Warning" : prefix.c_str(),
           static_cast<int>(subCode_), describe().c_str());
}

void Error::logError(const std::string& prefix) const {
  writeLog(LogError, __LINE__, "%s: [%d] %s", prefix.empty() ? "Error" : prefix.c_str(),
           static_cast<int>(subCode_), describe().c_str());
}

}  // namespace Quarn
