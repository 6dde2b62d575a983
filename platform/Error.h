// The engine's one error record and the result records of fallible operations.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace Quarn {

// Error codes. Stage failures use their stage's own code (1 to 9).
enum ErrorCode : uint32_t {
  kErrorTestFailed = 0,       // a test failed as a whole; the attempts' errors are its causes
  kErrorNoServers = 13,       // no server to connect to
  kErrorNoAddress = 14,       // empty host name, empty resolution, no current address
  kErrorHttp = 15,            // an HTTP request failed; sub-code is the transfer library's result
  kErrorMisuse = 16,          // an engine object used against its configuration
  kErrorSocket = 17,          // creating, opening or connecting a socket failed
  kErrorNoDestination = 19,   // no destination address
  kErrorNotOpen = 20,         // the socket is not open
  kErrorNothingRead = 21,     // nothing could be read
  kErrorIncompleteSend = 22,  // a command was not sent completely
  kErrorProtocol = 23,        // the server broke the protocol or the greeting failed
  kErrorSystem = 25,          // an operating-system call failed; sub-code is errno
  kErrorResolve = 26,  // name or address translation failed; sub-code is the resolver's result
  kErrorUnknown = 29,  // a failure without a known cause
  kErrorNone = 30,     // no error
};

class Error;
using ErrorPtr = std::shared_ptr<const Error>;

// A plain value. Copies share their causes (which are never changed after
// construction, so copies may travel between threads).
class Error {
 public:
  Error() = default;
  Error(uint32_t code, std::string message);
  Error(uint32_t code, uint32_t subCode, std::string message);
  // `cause` is copied into a new shared record that becomes both cause() and the only element of
  // causes().
  Error(uint32_t code, std::string message, const Error& cause);
  Error(uint32_t code, uint32_t subCode, std::string message, const Error& cause);
  // Each error of the list, in order, becomes a shared cause; cause() is the first of them.
  Error(uint32_t code, std::string message, const std::list<Error>& causes);

  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  // Moves leave the source without causes.
  Error(Error&& other) noexcept;
  Error& operator=(Error&& other) noexcept;

  // Code 25 with the value as sub-code and its strerror text; 0 gives code 29 "Unknown error".
  static Error fromErrno(int errnoValue);
  // fromErrno of the calling thread's errno.
  static Error fromLastErrno();
  // Code 26 with the getaddrinfo result as sub-code and its gai_strerror text; EAI_SYSTEM
  // reads errno instead; 0 gives code 29 "Unknown error".
  static Error fromGaiError(int gaiResult);

  uint32_t code() const { return code_; }
  uint32_t subCode() const { return subCode_; }
  const std::string& message() const { return message_; }
  // The first underlying error, or empty.
  const ErrorPtr& cause() const { return cause_; }
  // Every underlying error in order; its first element is cause().
  const std::list<ErrorPtr>& causes() const { return causes_; }

  // True unless the code is 30.
  bool isError() const { return code_ != kErrorNone; }

  // The message as a person reads it: a message that ends in ": " leaves room
  // for its cause, which is described in that place ("Cannot read: Connection
  // reset by peer"); a socket time-out reads "Timed out". Without a cause the
  // slot says "no cause known".
  std::string describe() const;

  // Code, sub-code and message; causes are not compared.
  bool operator==(const Error& other) const;
  bool operator!=(const Error& other) const { return !(*this == other); }

  // Logs "<prefix>: [<subCode>] <describe()>" through the engine logger as a warning
  // ("Warning" when the prefix is empty). Nothing is written without an engine logger.
  void logWarning(const std::string& prefix) const;
  // The same as an error ("Error" when the prefix is empty).
  void logError(const std::string& prefix) const;

 private:
  uint32_t code_ = kErrorNone;
  uint32_t subCode_ = 0;
  std::string message_;
  ErrorPtr cause_;
  std::list<ErrorPtr> causes_;
};

// Result of a socket open, connect, option or bind step.
struct StatusResult {
  bool ok = false;
  int32_t status = 0;  // the step's own status on success, 0 on failure
  Error error;         // code 30 on success

  static StatusResult success(int32_t status = 0) { return {true, status, Error()}; }
  static StatusResult failure(Error error) { return {false, 0, std::move(error)}; }
};

// Result of a socket read or write.
struct IoResult {
  bool ok = false;
  int64_t bytes = 0;  // bytes moved; 0 on failure and on a tolerated would-block
  Error error;

  static IoResult success(int64_t bytes) { return {true, bytes, Error()}; }
  static IoResult failure(Error error) { return {false, 0, std::move(error)}; }
};

// Result of a conversion to text, such as an address to its numeric form.
struct TextResult {
  bool ok = false;
  std::string text;
  Error error;

  static TextResult success(std::string text) { return {true, std::move(text), Error()}; }
  static TextResult failure(Error error) { return {false, std::string(), std::move(error)}; }
};

}  // namespace Quarn
