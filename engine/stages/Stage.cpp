/*
 * Carries one stage's conversation with its server: it opens the connection, greets the server,
 * sends command lines, reads replies, and passes progress, errors and the result to a listener.
 * The stage thread does the work in that order, connect() and then hello(), because sending a
 * command without a socket fails. Moved bytes gather in unreportedBytes_ until onProgress() hands
 * them to the calculator and, where there is one, the delivery gauge. Another thread may end it
 * all through teardown(), whose done flag silences the reports, so the socket pointer is loaded
 * and swapped atomically.
 */
#include "engine/stages/Stage.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "platform/Encoding.h"

namespace Quarn {
namespace {

// Without a suite the result is null, and sendCommand() and decode() then pass the bytes through
// unchanged.
std::shared_ptr<CommandEncryptor> stageEncryptor(const std::shared_ptr<IStageHost>& suite,
                                                 bool plainCommands) {
  std::shared_ptr<CommandEncryptor> encryptor = suite ? suite->createCommandEncryptor() : nullptr;
  if (encryptor && plainCommands) {
    // With both modes off, hello() also has no mode left to drop, so an "ERROR" reply to a plain
    // greeting is a failure at once and not a reason to greet again.
    encryptor->setRotationShift(0);
    encryptor->setAesEnabled(false);
  }
  return encryptor;
}

// Decimal digits only, within 32 bits.
bool parseVersionPart(const std::string& text, uint32_t& value) {
  // Ten digits reach at most 9999999999, so the 64-bit sum below cannot overflow. The range check
  // after the loop still has work to do: "4294967296" has ten digits but is one more than 32 bits
  // hold. On any refusal `value` keeps what it had.
  if (text.empty() || text.size() > 10) return false;
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number > UINT32_MAX) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

std::string base64Text(const uint8_t* bytes, size_t length) {
  std::vector<uint8_t> out;
  base64Encode(out, bytes, length);
  return std::string(out.begin(), out.end());
}

}  // namespace

// The empty listener passed on leaves hasOwnListener_ false, so reports go to the suite's
// listener; the null stats mean that no connection record is kept.
Stage::Stage(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
             std::shared_ptr<ConnectionResolver> resolver,
             std::shared_ptr<ThroughputCalculator> calculator, int64_t startTime,
             int64_t startWallTime, bool plainCommands)
    : Stage(std::move(suite), config, nullptr, std::move(resolver), std::move(calculator),
            std::weak_ptr<IProgressListener>(), startTime, startWallTime, plainCommands) {}

Stage::Stage(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
             std::shared_ptr<ConnectionResolver> resolver,
             std::shared_ptr<ThroughputCalculator> calculator,
             std::weak_ptr<IProgressListener> listener, int64_t startTime, int64_t startWallTime,
             bool plainCommands)
    : Stage(std::move(suite), config, nullptr, std::move(resolver), std::move(calculator),
            std::move(listener), startTime, startWallTime, plainCommands) {}

// `suite` is moved into the base first, so the initializers below must read suite_. `listener` is
// copied and not moved, because expired() still asks it afterwards; one that is already gone by
// now counts as none given.
Stage::Stage(std::shared_ptr<IStageHost> suite, const Config::Stage& config,
             const std::shared_ptr<EngineStats::ThroughputStats>& stats,
             std::shared_ptr<ConnectionResolver> resolver,
             std::shared_ptr<ThroughputCalculator> calculator,
             std::weak_ptr<IProgressListener> listener, int64_t startTime, int64_t startWallTime,
             bool plainCommands)
    : BaseStage(std::move(suite), config, std::move(calculator)),
      progressInterval_(
          suite_ ? static_cast<int64_t>(suite_->getSuiteConfig().getProgressIntervalMicros()) : 0),
      connectionStats_(stats ? stats->newConnection() : nullptr),
      connectionResolver_(std::move(resolver)),
      encryptor_(stageEncryptor(suite_, plainCommands)),
      clock_(suite_ ? suite_->getSuiteClock() : nullptr),
      startTime_(startTime),
      startWallTime_(startWallTime),
      progressListener_(listener),
      hasOwnListener_(!listener.expired()) {}

// The caller gets a reference of its own, so the socket object outlives a swap made by connect()
// while a call on it is still running.
std::shared_ptr<ISocket> Stage::getSocket() const { return std::atomic_load(&socket_); }

std::shared_ptr<Suite> Stage::source() const {
  return suite_ ? suite_->getListenerSource() : nullptr;
}

int64_t Stage::now() { return clock_ ? static_cast<int64_t>(clock_->now()) : 0; }

std::pair<int64_t, int64_t> Stage::getClockPair() {
  if (!clock_) return {0, 0};
  auto pair = clock_->getClockPair();
  return {static_cast<int64_t>(pair.first), static_cast<int64_t>(pair.second)};
}

bool Stage::isActive() { return !isDone() && !isCancelled(); }

// A stage without a calculator has no end of its own here and runs until it is done or cancelled.
bool Stage::isRunning() {
  if (!isActive()) return false;
  return !(calculator_ && calculator_->isComplete());
}

// Only raises a flag: the socket stays open and a blocked call is not woken. Reports still go out,
// since onError(), onProgress() and complete() ask isDone() alone.
void Stage::cancel() { cancelled_.store(true, std::memory_order_release); }

void Stage::teardown() {
  // Done first: the read or write that the close below ends fails on the stage
  // thread, and that failure must not reach the listener.
  done_.store(true, std::memory_order_release);
  if (connectionStats_) connectionStats_->close(now());
  // The socket's close wakes a call blocked in it on the stage thread.
  if (std::shared_ptr<ISocket> socket = getSocket()) socket->close();
}

std::shared_ptr<IProgressListener> Stage::getProgressListener() {
  // A stage that reports to its runner never bypasses it, even once it is gone.
  if (hasOwnListener_) return progressListener_.lock();
  return BaseStage::getProgressListener();
}

// The new socket is stored before isDone() is asked. The other way round, a teardown between the
// two steps would find no new socket to close and leave it open.
Error Stage::connect() {
  if (!connectionResolver_) {
    Error error(kErrorMisuse, "No connection resolver");
    onError(error);
    return error;
  }
  ConnectionResult result = connectionResolver_->connectTcp();
  if (!result.ok) {
    onError(result.error);
    return result.error;
  }
  // The previous socket, if any, is released here, after the swap.
  std::shared_ptr<ISocket> previous = std::atomic_exchange(&socket_, result.socket);
  previous.reset();
  if (connectionStats_) {
    connectionStats_->setServer(result.server->getServer());
    connectionStats_->setOpenedAt(now());
  }
  // A teardown that came while connecting found no socket to close.
  if (isDone()) {
    // This error is returned without onError(), which drops everything once the stage is done.
    result.socket->close();
    return Error(kErrorNotOpen, "Socket not open");
  }
  return Error();
}

IoResult Stage::sendCommand(const std::string& command, const std::shared_ptr<ISocket>& socket) {
  if (!socket) return {false, 0, Error(kErrorNotOpen, "Socket not open")};
  const std::vector<uint8_t> encoded = encryptor_
                                           ? encryptor_->encode(command, true)
                                           : std::vector<uint8_t>(command.begin(), command.end());
  // A command the codec could not encode must not pass for one that was sent.
  if (encoded.empty() && !command.empty()) {
    return {false, 0, Error(kErrorIncompleteSend, "Failed to completely send command")};
  }
  IoResult written =
      socket->write(encoded.data(), encoded.size(), OnEagain::Fail, TransferFlagsUse::Off);
  if (!written.ok) return {false, written.bytes, written.error};
  // A short write is a failure, since the server would wait for the rest of the line. It is
  // returned with 0 bytes, whereas a failed write keeps the count the socket gave.
  if (written.bytes < static_cast<int64_t>(encoded.size())) {
    return {false, 0, Error(kErrorIncompleteSend, "Failed to completely send command")};
  }
  // The count is that of the encoded bytes, which may differ from the command's length.
  return {true, static_cast<int64_t>(encoded.size()), Error()};
}

IoResult Stage::sendCommand(const std::string& command) {
  return sendCommand(command, getSocket());
}

std::string Stage::decode(const uint8_t* bytes, size_t length) {
  if (!encryptor_) return std::string(reinterpret_cast<const char*>(bytes), length);
  return encryptor_->decode(bytes, length, true);
}

bool Stage::replyStartsWith(const uint8_t* bytes, size_t length, const std::string& prefix,
                            bool raw) {
  if (length < prefix.size()) return false;
  if (raw) return std::memcmp(bytes, prefix.data(), prefix.size()) == 0;
  // A decoded byte depends only on the bytes before it (escapes take two bytes,
  // the counter-mode text follows the 16-byte IV), so a download's first read, a
  // whole buffer of payload, is decoded no further than the prefix needs.
  const size_t needed = 2 * (CommandEncryptor::kIvSize + prefix.size()) + 4;
  // For "ERROR" the limit is 2 * (16 + 5) + 4 = 46 bytes, however many thousands were read.
  const std::string text = decode(bytes, std::min(length, needed));
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string Stage::decodeReplyLine(const uint8_t* bytes, size_t length) {
  return boost::trim_right_copy(decode(bytes, length));
}

bool Stage::isErrorReply(const uint8_t* bytes, int64_t length, bool raw) {
  // A negative length would turn into a huge size_t in the cast below and pass the length check.
  if (length < 0) return false;
  return replyStartsWith(bytes, static_cast<size_t>(length), "ERROR", raw);
}

// Reading stops at a line feed, a full buffer, the peer's close or a failure. A buffer filled
// without a line feed is returned as a success, so a caller cannot take the line feed for granted.
IoResult Stage::readReplyLine(ISocket& socket, uint8_t* buffer, size_t capacity) {
  size_t total = 0;
  while (total < capacity) {
    IoResult read =
        socket.read(buffer + total, capacity - total, OnEagain::Fail, TransferFlagsUse::Off);
    // What arrived before a failure or the peer's close is still the reply.
    if (!read.ok || read.bytes == 0) {
      // With 5 bytes taken before the failure the result is a success of 5. With none, the read's
      // own result goes back: an error, or a success of 0 bytes when the peer closed.
      return total > 0 ? IoResult::success(static_cast<int64_t>(total)) : read;
    }
    const size_t count = static_cast<size_t>(read.bytes);
    // Only the new bytes are searched, as the earlier ones held no line feed or the loop would
    // have ended. The search is on the bytes as received, before any decoding.
    const bool lineEnds = std::memchr(buffer + total, '\n', count) != nullptr;
    total += count;
    if (lineEnds) break;
  }
  return IoResult::success(static_cast<int64_t>(total));
}

// For example, "HELLO 2.7 (2.7.4) b12" gives major 2, minor 7, patch 4 and build "b12": the third
// word without its parentheses is the version, the fourth the build.
bool Stage::parseGreeting(const std::string& decoded) {
  std::vector<std::string> words;
  boost::split(words, decoded, boost::is_any_of(" \n\r"), boost::token_compress_on);
  // Words, not pieces: the line's final line feed leaves no empty word behind.
  words.erase(std::remove(words.begin(), words.end(), std::string()), words.end());
  if (words.size() <= 3) return false;

  const std::string version = boost::trim_copy_if(words[2], boost::is_any_of("()"));
  std::vector<std::string> parts;
  boost::split(parts, version, boost::is_any_of("."), boost::token_compress_on);
  if (parts.size() <= 2) return false;

  uint32_t* const fields[] = {&serverMajor_, &serverMinor_, &serverPatch_};
  for (size_t i = 0; i < 3; ++i) {
    // Parts are stored as they are parsed: "2.x.4" sets the major version, leaves the other two as
    // they were and keeps the whole reply as the build.
    if (!parseVersionPart(parts[i], *fields[i])) {
      serverBuild_ = decoded;
      return false;
    }
  }
  serverBuild_ = words[3];
  return true;
}

// Both the bytes received and their decoded form go in as Base64, because an enciphered or wrongly
// decoded reply need not be printable.
Error Stage::greetingError(const uint8_t* raw, size_t length, const std::string& decoded) const {
  const std::string input = base64Text(raw, length);
  const std::string result =
      decoded.empty()
          ? std::string()
          : base64Text(reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size());
  return Error(getErrorCode(),
               "Protocol error: Did not receive HELLO; input:" + input + " result:" + result);
}

// Each retry first turns off the mode that led to it, so the recursion ends after at most two: AES
// goes first, then rotation. The retries use the same connection.
Error Stage::hello() {
  std::string command = "HI";
  const std::string& testId = suite_ ? suite_->getSuiteConfig().getTestUuid() : std::string();
  if (!testId.empty()) command += " " + testId;
  command += "\n";

  const std::shared_ptr<ISocket> socket = getSocket();
  Error error;
  // An empty socket fails here, which is what allows the dereference in the read below.
  IoResult sent = sendCommand(command, socket);
  if (!sent.ok) {
    error = Error(getErrorCode(), static_cast<uint32_t>(sent.bytes),
                  "Cannot write to socket: ", sent.error);
  } else {
    std::vector<uint8_t> buffer(kGreetingBufferSize, 0);
    IoResult read = readReplyLine(*socket, buffer.data(), kGreetingBufferSize - 1);
    const size_t length = read.ok ? static_cast<size_t>(read.bytes) : 0;
    if (!read.ok) {
      error = Error(getErrorCode(), static_cast<uint32_t>(read.bytes),
                    "Cannot read from socket: ", read.error);
    } else if (length == 0) {
      error = Error(getErrorCode(), "Cannot read from socket (0 bytes read)");
    } else if (encryptor_ && encryptor_->isAesEnabled() &&
               isErrorReply(buffer.data(), read.bytes, true)) {
      // The server does not take enciphered lines: greet again without AES,
      // and let every later stage of the suite start that way.
      encryptor_->setAesEnabled(false);
      if (suite_) suite_->disableCommandAes();
      return hello();
    } else if (encryptor_ && encryptor_->getRotationShift() != 0 &&
               isErrorReply(buffer.data(), read.bytes, true)) {
      encryptor_->setRotationShift(0);
      if (suite_) suite_->disableCommandRotation();
      return hello();
    } else {
      const std::string decoded = decode(buffer.data(), length);
      if (parseGreeting(decoded)) return Error();
      error = greetingError(buffer.data(), length, decoded);
    }
  }
  // Reached once per greeting, however many retries: those return the inner call's result
  // directly, so a failure is not reported twice.
  onError(error);
  return error;
}

std::set<std::string> Stage::queryCapabilities() {
  const std::shared_ptr<ISocket> socket = getSocket();
  if (!sendCommand("CAPABILITIES\n", socket).ok) return {};
  std::vector<uint8_t> buffer(kCapabilitiesReplySize, 0);
  IoResult read = readReplyLine(*socket, buffer.data(), buffer.size());
  if (!read.ok) return {};
  std::vector<std::string> pieces;
  const std::string text = decodeReplyLine(buffer.data(), static_cast<size_t>(read.bytes));
  // Without compression, two spaces in a row yield an empty word in the set; repeated words fall
  // together.
  boost::split(pieces, text, boost::is_any_of(" \n"), boost::token_compress_off);
  return std::set<std::string>(pieces.begin(), pieces.end());
}

void Stage::reportError(uint32_t code, const std::string& message) {
  onError(Error(code, 0, message));
}

void Stage::reportErrorWithCause(uint32_t code, const std::string& message,
                                 const IoResult& result) {
  onError(Error(code, 0, message, result.error));
}

void Stage::onError(const Error& error) {
  if (isDone()) return;
  // A latency stage reports its failures through its own result.
  if (config_.type == StageType::Latency && error.code() != 0) {
    error.logError("");
    return;
  }
  if (auto listener = getProgressListener()) listener->onStageFailed(source(), error);
}

void Stage::onProgress(bool force) {
  if (isDone()) return;
  const int64_t t = now();
  lastProgressTime_ = t;
  // Even a forced report is dropped when the clock has not moved since the last one. Without a
  // clock now() stays 0, so nothing is reported while lastReportTime_ is still 0.
  if (t == lastReportTime_ || unreportedBytes_ == 0) return;
  // With an interval of 50000 µs and the last report at 1000000, a call at 1030000 returns here
  // and one at 1050000 goes on.
  if (!force && t - lastReportTime_ < progressInterval_) return;
  if (!calculator_) return;
  // Bytes still on their way to the peer wait for a later report.
  const uint64_t bytes = unreportedBytes_ - std::min(unreportedBytes_, undeliveredBytes());
  // Of 1000 unreported bytes with 300 undelivered, 700 go on. With 1500 undelivered the min above
  // caps the subtraction at 1000, so the unsigned result is 0 and does not wrap.
  if (bytes == 0) return;

  // Dealt with in the same step as counted, so that no sample of the
  // calculator sees them twice (counted, and still in the kernel's count);
  // what the kernel carried before the clock started is left out.
  uint64_t counted = bytes;
  ThroughputUpdate update = calculator_->handOver(bytes, [this, &counted](uint64_t handed) {
    if (!gauge_) return handed;
    // Say 1000 bytes are handed over and 400 of them came before the clock: 600 are counted, yet
    // the gauge is told of all 1000. If it were told of 600 only, the other 400 would show up in
    // uncounted() as still waiting in the kernel.
    counted = handed - gauge_->takeBeforeClock(handed);
    gauge_->addAccounted(handed);
    return counted;
  });
  // `counted` is 0 when all the bytes came before the clock; the connection's record then gets no
  // entry, though the listener is still told of the reading.
  if (update.counted && connectionStats_ && counted > 0) {
    connectionStats_->recordBytes(static_cast<uint64_t>(update.reading.elapsed), counted, force);
  }
  if (auto listener = getProgressListener()) {
    if (update.notice) listener->onInvalidTimestamp(source(), *update.notice);
    listener->onProgress(source(), update.reading);
  }
  // Takes off all that was handed over, including what was left out of the count, so it is not
  // offered again; undelivered bytes remain for a later call.
  unreportedBytes_ -= bytes;
  // This is the time read on entry, so what the listener spent in its callbacks counts towards the
  // next interval.
  lastReportTime_ = lastProgressTime_;
  lastProgressTime_ = now();
}

// Hands over no bytes itself: what is still in unreportedBytes_ is missing from the result unless
// a forced onProgress() came first. It does not mark the stage done either, so a second call
// reports again.
void Stage::complete() {
  if (isDone()) return;
  auto listener = getProgressListener();
  if (!listener) return;
  listener->onStageCompleted(source(), calculator_ ? calculator_->getReading() : Reading());
}

}  // namespace Quarn
