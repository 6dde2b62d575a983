/*
 * Serves one control connection from its first line to its close. The run loop reads a line,
 * decodes it and dispatches it to a reply, a transfer or a report stream; a false result from any
 * step travels back to the loop and ends the connection. Replies and downloads go out through one
 * send routine, where the byte-counted close and stall faults strike, and payloads are drained
 * through the same buffer that holds the command lines. Sessions share a context with the upload
 * tallies, loss counts and fault claims, which is how one connection can report on an upload
 * running on another.
 */
#include "Session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "platform/posix/SystemClock.h"

namespace Quarn::LineServer {

namespace {

constexpr size_t kInputSize = 1 << 20;        // also the largest single upload read
constexpr uint64_t kStatsGraceMillis = 5000;  // report this long past the requested duration
// Keeps the poll timeout of the report stream, which is cast to int, within range.
constexpr uint64_t kMaxStatsIntervalMillis = 60000;

// Splits at every single blank, so "A  B" gives "A", "" and "B". The result has at least one word
// even for empty text, which lets handleLine take words[0] unchecked.
std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    size_t blank = text.find(' ', start);
    // For the last word `blank` is npos; the length is then still larger than what is left, and
    // substr stops at the end of the text.
    words.push_back(text.substr(start, blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return words;
}

// The range is symmetric: magnitudes stop at INT64_MAX, so the negation cannot overflow and
// INT64_MIN is refused. A lone "-" leaves no digits and fails.
bool parseSignedWord(const std::string& text, int64_t& value) {
  bool negative = !text.empty() && text[0] == '-';
  uint64_t magnitude = 0;
  if (!parseUnsigned(negative ? text.substr(1) : text, magnitude) ||
      magnitude > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// "2.11" from "2.11.3": the greeting's second word.
std::string majorMinor(const std::string& version) {
  size_t first = version.find('.');
  if (first == std::string::npos) return version;
  size_t second = version.find('.', first + 1);
  // With a single dot `second` is npos, and the whole version is returned.
  return version.substr(0, second);
}

// The reverse of splitWords: empty words bring back doubled blanks, so a PING payload is echoed
// with its spacing intact.
std::string joined(const std::vector<std::string>& words, size_t from) {
  std::string text;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) text += ' ';
    text += words[i];
  }
  return text;
}

// A report line that no upload can have: nested too deep for a recursive
// reader, or totals that are negative, overflow or are no integer.
std::string hostileReport(const std::string& fault, uint64_t index) {
  if (fault == "deep") return std::string(100000, '[') + std::string(100000, ']');
  static const char* const reports[] = {
      R"({"t":"u","b":-1,"e":1000,"i":1})",
      R"({"t":"u","b":1000,"e":9223372036854775807,"i":2})",
      R"({"t":"u","b":1e400,"e":-9223372036854775808,"i":3})",
      R"({"t":"u","b":99999999999999999999,"e":1,"i":-1})",
  };
  // Cycles through the four lines. The index starts from the number in the client's request, so
  // that number decides which line comes first.
  return reports[index % 4];
}

}  // namespace

// The session owns `fd` from here on. The codec's last argument mixes the clock with the
// connection number, so sessions created at the same clock reading still get different values.
Session::Session(std::shared_ptr<ServerContext> context, int fd, uint64_t number, std::string peer)
    : context_(std::move(context)),
      options_(context_->options),
      fd_(fd),
      number_(number),
      peer_(std::move(peer)),
      codec_(context_->options.keyMask, context_->keys, context_->threads,
             static_cast<uint32_t>(context_->clock->monotonicNow() ^ (number * 2654435761u))),
      input_(new char[kInputSize]),
      faulty_(context_->options.faultConnections.contains(number)) {
  // Without --fault-on, bytes count from the start of the connection; otherwise handleLine starts
  // the count when the command arrives.
  if (options_.faultOnCommand.empty()) startCounting();
}

// Runs at most once per session. The order of the operands matters: a connection outside
// --fault-connections never reaches claimFault and so uses up no claim.
void Session::startCounting() {
  counting_ = true;
  armed_ = faulty_ && context_->claimFault();
}

// Blocks the session for the whole pause. The flag set at the end limits the stall to one per
// connection.
void Session::stall() {
  // With the bytes received so far: what a client measured during a stall.
  context_->log->write(number_, "stall", std::to_string(countedReceived_));
  Posix::sleepMicros(options_.stallMillis * 1000);
  stalled_ = true;
}

// Covers a session whose run was never called. run sets the descriptor to -1 after closing it,
// because a second close could hit a number that has since been reused elsewhere.
Session::~Session() {
  if (fd_ >= 0) close(fd_);
}

void Session::run() {
  context_->log->write(number_, "open", peer_);
  std::string line;
  // Ends when the client closes, a read or send fails, a line is too long, or a fault or report
  // stream is done with the connection.
  while (readLine(line) && handleLine(line)) {
  }
  // What the client really moved here, for tests that check its figures.
  if (uploadedBytes_ > 0) context_->log->write(number_, "uploaded", std::to_string(uploadedBytes_));
  context_->log->write(number_, "close");
  close(fd_);
  fd_ = -1;
}

// Hands out one line at a time, with its line feed, which upload needs for its byte count. Unread
// bytes lie between inputBegin_ and inputEnd_ and may hold further lines or the start of a
// payload.
bool Session::readLine(std::string& line) {
  for (;;) {
    const char* begin = input_.get() + inputBegin_;
    const void* newline = std::memchr(begin, '\n', inputEnd_ - inputBegin_);
    if (newline) {
      size_t length = static_cast<const char*>(newline) - begin + 1;
      line.assign(begin, length);
      inputBegin_ += length;
      return true;
    }
    // Moves the unfinished line to the front so that recv can use the rest of the buffer. If the
    // buffer is full after this, a single line fills all of it.
    if (inputBegin_ > 0) {
      std::memmove(input_.get(), begin, inputEnd_ - inputBegin_);
      inputEnd_ -= inputBegin_;
      inputBegin_ = 0;
    }
    if (inputEnd_ == kInputSize) {
      context_->log->write(number_, "overlong-line");
      return false;
    }
    ssize_t got = recv(fd_, input_.get() + inputEnd_, kInputSize - inputEnd_, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero means that the client closed; a last line without its line feed is dropped.
    if (got <= 0) return false;
    inputEnd_ += static_cast<size_t>(got);
  }
}

bool Session::handleLine(const std::string& line) {
  DecodedLine decoded = codec_.decode(line);
  if (!decoded.recognised) {
    context_->log->write(number_, "unknown", line);
    // Before a greeting is accepted the client cannot read anything but plain text.
    return codec_.hasMode() ? sendReply("ERROR") : sendPlain("ERROR\n");
  }
  context_->log->write(number_, "cmd", decoded.text);
  std::vector<std::string> words = splitWords(decoded.text);
  // A reference into `words`, so the vector must stay unchanged while the command is in use.
  const std::string& command = words[0];

  bool modeAccepted = (decoded.mode == LineMode::Aes && options_.acceptAes) ||
                      (decoded.mode == LineMode::Rotation && options_.acceptRotation) ||
                      (decoded.mode == LineMode::Plain && options_.acceptPlain);
  // HI may change the encoding at any time. Other commands set it only while there is none; after
  // that their encoding is not checked against the accepted ones.
  if (command == "HI" || !codec_.hasMode()) {
    // A greeting in a refused encoding gets a plain "ERROR", which makes the
    // client try again with its next encoding.
    if (!modeAccepted) return sendPlain("ERROR\n");
    // Answered before the codec adopts the line, so a refused greeting leaves the earlier
    // encoding, or none, in place.
    if (command == "HI" && faulty_ && options_.errorCommands.count("HI")) {
      return sendPlain("ERROR\n");
    }
    // Must be worked out before adopt overwrites the old mode and shift. It keeps repeated
    // greetings from logging the same mode again.
    bool changed =
        !codec_.hasMode() || codec_.mode() != decoded.mode || codec_.shift() != decoded.shift;
    codec_.adopt(decoded);
    if (changed) {
      std::string mode = lineModeName(decoded.mode);
      if (decoded.mode == LineMode::Rotation) mode += " " + std::to_string(decoded.shift);
      if (decoded.earlierKey) mode += " earlier-key";
      context_->log->write(number_, "mode", mode);
    }
  }
  if (command == "HI") testId_ = words.size() > 1 ? words[1] : std::string();

  // Starts before the reply is sent, so the bytes of this reply already count towards the faults.
  if (!counting_ && command == options_.faultOnCommand) startCounting();
  if (faulty_) {
    auto delay = options_.delaysMillis.find(command);
    if (delay != options_.delaysMillis.end()) Posix::sleepMicros(delay->second * 1000);
  }
  if (command == "PING" && !options_.pingDelaysMillis.empty()) {
    // The counter is shared by all sessions and starts the list at index 0. With delays 10,20 the
    // first two PINGs wait and the third does not, whichever connections they come from. This
    // applies outside --fault-connections too.
    const uint64_t n = context_->pingsAnswered.fetch_add(1);
    if (n < options_.pingDelaysMillis.size()) {
      Posix::sleepMicros(options_.pingDelaysMillis[n] * 1000);
    }
  }
  return answer(command, words, line);
}

// The order of the checks sets which fault wins when a command has several: error, then scripted
// reply, then malformed, then endless. The real answers come last.
bool Session::answer(const std::string& command, const std::vector<std::string>& words,
                     const std::string& line) {
  // The upload's payload follows its command, so it is read before any scripted answer.
  if (command == "UPLOAD") return upload(words, line);
  if (faulty_) {
    if (options_.errorCommands.count(command)) return sendReply("ERROR");
    auto reply = options_.replies.find(command);
    if (reply != options_.replies.end()) return sendReply(reply->second);
    // UPLOAD_STATS is left out because its fault lies in the reports: uploadStats accepts the
    // request and then sends broken lines.
    if (options_.malformedCommands.count(command) && command != "UPLOAD_STATS") {
      return sendReply("MALFORMED");
    }
    if (options_.endlessCommands.count(command)) return sendEndless();
  }
  if (command == "HI") {
    // With the default options this is "HELLO 2.11 (2.11.3) tachymark-test-server".
    return sendReply("HELLO " + majorMinor(options_.version) + " (" + options_.version + ") " +
                     options_.build);
  }
  if (command == "GETIP") {
    std::string bytes = codec_.encode("YOURIP " + peer_ + options_.replySuffix);
    // Lines already waiting when the first PING goes out, in one segment.
    for (uint64_t i = 0; faulty_ && i < options_.earlyPongs; ++i) {
      bytes += codec_.encode("PONG" + options_.replySuffix);
    }
    return sendBytes(bytes);
  }
  if (command == "PING") {
    return sendReply(words.size() > 1 ? "PONG " + joined(words, 1) : std::string("PONG"));
  }
  if (command == "CAPABILITIES") {
    return sendReply("CAPABILITIES " + joined(options_.capabilities, 0));
  }
  if (command == "DOWNLOAD") return download(words);
  if (command == "UPLOAD_STATS") return uploadStats(words);
  if (command == "INITPLOSS") {
    // Dropping the id first widens the scope: later PLOSS queries cover every client id of this
    // test until the next ME narrows them again.
    lossId_.reset();
    context_->loss->reset(LossQuery{testId_, peer_, std::nullopt});
    return sendReply("OK");
  }
  if (command == "ME") {
    int64_t id = 0;
    if (words.size() < 2 || !parseSignedWord(words[1], id)) return sendReply("ERROR");
    lossId_ = id;
    return sendReply("OK");
  }
  if (command == "PLOSS") return sendReply(plossReply());
  // Reached by lines that decode properly but carry no known command.
  return sendReply("ERROR");
}

std::string Session::plossReply() {
  LossCounts counts = context_->loss->query(LossQuery{testId_, peer_, lossId_});
  // The longest reply needs 68 characters, 6 for "PLOSS " and three numbers of up to 20 with two
  // blanks, plus the terminating zero.
  char text[96];
  if (options_.plossValues == 1) {
    std::snprintf(text, sizeof text, "PLOSS %" PRIu64, counts.received);
  } else {
    std::snprintf(text, sizeof text, "PLOSS %" PRIu64 " %" PRIu64 " %" PRId64, counts.received,
                  counts.dupes, counts.maxId);
  }
  return text;
}

// Sends raw bytes that bypass the codec and contain no line feed. It stops only when a send fails
// or --close-after strikes, so the connection is over afterwards.
bool Session::sendEndless() {
  context_->log->write(number_, "endless");
  const std::string piece(65536, 'x');
  while (sendBytes(piece)) {
  }
  return false;
}

bool Session::sendReply(const std::string& text) {
  // The suffix is added before encoding, so it is encoded together with the reply.
  return sendBytes(codec_.encode(text + options_.replySuffix));
}

// Bypasses the codec and adds nothing, so the caller supplies the line feed.
bool Session::sendPlain(const std::string& text) { return sendBytes(text.data(), text.size()); }

bool Session::sendBytes(const std::string& bytes) { return sendBytes(bytes.data(), bytes.size()); }

// Loops over partial sends and trims each chunk so that the count lands exactly on a fault's
// threshold instead of jumping past it.
bool Session::sendBytes(const char* data, size_t size) {
  while (size > 0) {
    size_t chunk = size;
    if (armed_) {
      if (options_.stallMillis > 0 && !stalled_ && !options_.stallAfterReceived) {
        // With --stall-after 100 and 60 bytes counted, the next chunk is cut to 40; the pass after
        // it finds 100, stalls, and then goes on with the rest.
        if (countedBytes_ >= options_.stallAfterBytes) {
          stall();
        } else {
          chunk = std::min<uint64_t>(chunk, options_.stallAfterBytes - countedBytes_);
        }
      }
      if (options_.closeAfterBytes) {
        // A limit of 0 is met at once, so nothing is sent at all.
        if (countedBytes_ >= *options_.closeAfterBytes) {
          context_->log->write(number_, "fault-close");
          return false;
        }
        chunk = std::min<uint64_t>(chunk, *options_.closeAfterBytes - countedBytes_);
      }
    }
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
    // which by default ends the whole process.
    ssize_t sent = send(fd_, data, chunk, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
    // Counts what the kernel took, not what was asked for, as a send may be partial.
    if (counting_) countedBytes_ += static_cast<uint64_t>(sent);
  }
  // A connection whose limit is reached ends at once rather than at its next reply.
  if (armed_ && options_.closeAfterBytes && countedBytes_ >= *options_.closeAfterBytes) {
    context_->log->write(number_, "fault-close");
    return false;
  }
  return true;
}

bool Session::download(const std::vector<std::string>& words) {
  uint64_t size = 0;
  if (words.size() != 2 || !parseUnsigned(words[1], size)) return sendReply("ERROR");
  const std::vector<char>& data = *context_->downloadData;
  while (size > 0) {
    // Larger sizes repeat the shared block from its start. The block must not be empty, since a
    // chunk of 0 would never bring the size down.
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, data.size()));
    if (!sendBytes(data.data(), chunk)) return false;
    size -= chunk;
  }
  return true;
}

bool Session::upload(const std::vector<std::string>& words, const std::string& line) {
  uint64_t size = 0;
  if (words.size() < 2 || !parseUnsigned(words[1], size)) return sendReply("ERROR");
  // Found by test id, so an uploadStats stream on another connection with the same id reads the
  // same tally.
  std::shared_ptr<UploadTally> tally = context_->uploads->forTest(testId_);
  uint64_t start = context_->clock->monotonicNow();
  tally->markStart(start);
  tally->bytes.fetch_add(line.size());
  // The announced size counts the command line itself.
  uint64_t payload = size > line.size() ? size - line.size() : 0;
  uint64_t received = 0;
  const bool complete = skipPayload(payload, received, tally->bytes);
  // Added before the completeness check, so run also logs the bytes of an upload that was cut
  // short.
  uploadedBytes_ += line.size() + received;
  if (!complete) return false;
  if (faulty_) {
    // These answers wait until the payload is drained; sent earlier, the rest of the payload would
    // be read as command lines.
    if (options_.errorCommands.count("UPLOAD")) return sendReply("ERROR");
    auto reply = options_.replies.find("UPLOAD");
    if (reply != options_.replies.end()) return sendReply(reply->second);
    if (options_.malformedCommands.count("UPLOAD")) return sendReply("MALFORMED");
  }
  uint64_t millis = (context_->clock->monotonicNow() - start) / 1000;
  char text[64];
  std::snprintf(text, sizeof text, "OK %" PRIu64 " %" PRIu64, received + line.size(), millis);
  return sendReply(text);
}

// First takes what readLine already pulled in along with the command, then reads the remainder
// from the socket. Bytes beyond `size` stay buffered as the next command.
bool Session::skipPayload(uint64_t size, uint64_t& received, std::atomic<uint64_t>& tally) {
  size_t buffered = std::min<uint64_t>(size, inputEnd_ - inputBegin_);
  inputBegin_ += buffered;
  received = buffered;
  tally.fetch_add(buffered);
  if (counting_) countedReceived_ += buffered;
  if (inputBegin_ == inputEnd_) inputBegin_ = inputEnd_ = 0;
  bool stallHere = armed_ && options_.stallMillis > 0 && options_.stallAfterReceived;
  while (received < size) {
    // The buffer is empty here, so the payload is read straight into it and dropped.
    size_t want = static_cast<size_t>(std::min<uint64_t>(size - received, kInputSize));
    if (stallHere && !stalled_) {
      if (countedReceived_ >= *options_.stallAfterReceived) {
        stall();
      } else {
        // Cuts the read to end on the threshold: with 5000 set and 4200 counted, at most 800 bytes
        // are read before the stall.
        want = std::min<uint64_t>(want, *options_.stallAfterReceived - countedReceived_);
      }
    }
    ssize_t got = recv(fd_, input_.get(), want, 0);
    if (got < 0 && errno == EINTR) continue;
    // `received` already holds the partial amount, which upload adds to its total.
    if (got <= 0) return false;
    received += static_cast<uint64_t>(got);
    // Counted as it arrives: the report stream must see a pass that is still going.
    tally.fetch_add(static_cast<uint64_t>(got));
    if (counting_) countedReceived_ += static_cast<uint64_t>(got);
    paceReceive(static_cast<uint64_t>(got));
  }
  return true;
}

// Slows the sender by reading late. The due time is reckoned from the first paced byte, so an
// overlong sleep is made up by later reads: at 100000000 bytes per second, 1048576 bytes are due
// 10485 microseconds after the start.
void Session::paceReceive(uint64_t bytes) {
  if (options_.pacingBytesPerSecond == 0) return;
  uint64_t now = context_->clock->monotonicNow();
  if (paceStart_ == 0) paceStart_ = now;
  pacedBytes_ += bytes;
  uint64_t due = paceStart_ + pacedBytes_ * 1000000 / options_.pacingBytesPerSecond;
  if (due > now) Posix::sleepMicros(due - now);
}

// Once accepted, the request takes over the connection: the loop below ends only with false, so no
// further command is read from it.
bool Session::uploadStats(const std::vector<std::string>& words) {
  uint64_t durationMillis = 0;
  uint64_t intervalMillis = 0;
  uint64_t index = 0;
  if (words.size() != 4 || !parseUnsigned(words[1], durationMillis) ||
      !parseUnsigned(words[2], intervalMillis) || !parseUnsigned(words[3], index)) {
    return sendReply("ERROR");
  }
  // An interval of 0 would never move `next` forward and would send reports without pause.
  intervalMillis = std::clamp<uint64_t>(intervalMillis, 1, kMaxStatsIntervalMillis);
  // The flag is shared, so a break on one connection also refuses requests on the others.
  if (context_->statsBroken.load() && !options_.statsAcceptAgain) {
    context_->log->write(number_, "stats-refused");
    return sendReply("ERROR");
  }
  if (!sendReply("OK")) return false;
  uint64_t sent = 0;
  bool malformed = faulty_ && options_.malformedCommands.count("UPLOAD_STATS");
  std::shared_ptr<UploadTally> tally = context_->uploads->forTest(testId_);
  uint64_t start = context_->clock->monotonicNow();
  // A duration of 0 means no end; 10000 ms ends the reports after 15 seconds, grace included.
  uint64_t end =
      durationMillis == 0 ? UINT64_MAX : start + (durationMillis + kStatsGraceMillis) * 1000;
  uint64_t next = start + intervalMillis * 1000;
  // Reports of a server whose count goes wrong: after its first report of any
  // bytes it stops or sticks, or it shrinks every count.
  const std::string countFault = faulty_ ? options_.reportFault : std::string();
  const uint64_t divisor = countFault == "half" ? 2 : countFault == "quarter" ? 4 : 1;
  std::string firstReport;  // the first report that counted any bytes
  for (;;) {
    uint64_t now = context_->clock->monotonicNow();
    if (now >= next && now < end && countFault == "silent" && !firstReport.empty()) {
      // The stream stays open, and quiet.
      next = now + intervalMillis * 1000;
      continue;
    }
    if (now >= next && now < end) {
      uint64_t first = tally->firstMicros.load();
      // Measured from the start of the upload, not of this request, and 0 until an upload has
      // begun.
      uint64_t elapsedMillis = first == 0 || now < first ? 0 : (now - first) / 1000;
      // Tested before sending: a limit of 2 lets two reports out and breaks when the third is due,
      // and 0 breaks before the first.
      if (options_.statsBreakAfter && sent >= *options_.statsBreakAfter) {
        context_->statsBroken.store(true);
        context_->log->write(number_, "stats-break");
        return false;
      }
      std::string report;
      if (!options_.statsLines.empty()) {
        // With two lines, the first report uses the first and each later one the second.
        report = options_.statsLines[std::min<size_t>(sent, options_.statsLines.size() - 1)];
      } else if (countFault == "deep" || countFault == "numbers") {
        report = hostileReport(options_.reportFault, index);
      } else if (malformed) {
        report = "{\"t\":\"u\",\"b\":";
      } else if (countFault == "repeat" && !firstReport.empty()) {
        report = firstReport;
      } else {
        const uint64_t counted = tally->bytes.load();
        char text[128];
        std::snprintf(text, sizeof text,
                      "{\"t\":\"u\",\"b\":%" PRIu64 ",\"e\":%" PRIu64 ",\"i\":%" PRIu64 "}",
                      counted / divisor, elapsedMillis, index + 1);
        report = text;
        // Reports of zero bytes are not kept, so the silent and repeat faults take effect only
        // after an upload has shown progress.
        if (counted > 0 && firstReport.empty()) firstReport = report;
      }
      index += 1;
      sent += 1;
      if (!sendReply(report)) return false;
      next += intervalMillis * 1000;
      // Steady steps keep the rhythm. After a long block the missed reports are skipped, not sent
      // in a burst: with a 100 ms interval, a report due at 100 and sent at 350 is followed by one
      // at 450.
      if (next <= now) next = now + intervalMillis * 1000;
      continue;
    }
    // Wait for the next report, or watch for the client's close once the stream is over.
    int timeout = now >= end ? -1 : static_cast<int>((next - now + 999) / 1000);
    pollfd watch{fd_, POLLIN, 0};
    int ready = poll(&watch, 1, timeout);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) {
      // Whatever the client sends now is read and dropped. Overwriting the buffer does no harm, as
      // readLine is not called again after the stream.
      ssize_t got = recv(fd_, input_.get(), kInputSize, 0);
      if (got == 0 || (got < 0 && errno != EINTR)) return false;
    }
  }
}

}  // namespace Quarn::LineServer
