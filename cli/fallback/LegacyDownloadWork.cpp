// The download phase's work: plain HTTP/1.1 on the thread's own raw connection.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "cli/fallback/LegacyTestStage.h"
#include "platform/Logger.h"
#include "platform/Url.h"

namespace Quarn::Tachymark {

namespace {

constexpr int kLineBufferBytes = 1024;
constexpr size_t kChunkBytes = 1024;

bool startsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (std::tolower(static_cast<unsigned char>(*text)) !=
        std::tolower(static_cast<unsigned char>(*prefix))) {
      return false;
    }
  }
  return true;
}

const char* skipBlanks(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

// The value of a Content-Length line after its name; 0 when it holds no number.
int64_t contentLength(const char* value) {
  errno = 0;
  char* end = nullptr;
  const long long length = std::strtoll(skipBlanks(value), &end, 10);
  if (end == skipBlanks(value) || errno == ERANGE) return 0;
  return length;
}

// The status code of an HTTP/1.x status line ("HTTP/1.1 200 OK"); -1 for a line
// that is none.
int statusCode(const std::string& line) {
  if (line.compare(0, 5, "HTTP/") != 0) return -1;
  const size_t blank = line.find(' ');
  if (blank == std::string::npos || line.size() < blank + 4) return -1;
  int code = 0;
  for (size_t i = blank + 1; i < blank + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > blank + 4 && line[blank + 4] != ' ') return -1;
  return code;
}

enum class Headers { kComplete, kBroken, kTimeUp, kNotFound, kNotOk };

// Reads the status line and the header lines of one response: the announced body
// length (-1 without a Content-Length line) and whether the server closes the
// connection after it. A status other than 200 ends the reading: what follows
// is an error page, not the download file.
Headers readHeaders(IConnection& connection, int64_t& remaining, bool& reconnect,
                    const LegacyDeadline& deadline) {
  std::string line;
  for (bool statusLine = true;; statusLine = false) {
    if (readLine(connection, line, kLineBufferBytes - 1, deadline) <= 0) {
      return deadline.passed() ? Headers::kTimeUp : Headers::kBroken;
    }
    if (statusLine) {
      const int status = statusCode(line);
      if (status < 0) return Headers::kBroken;
      if (status == 404) return Headers::kNotFound;
      if (status != 200) return Headers::kNotOk;
      continue;
    }
    if (line.empty()) return Headers::kComplete;
    // No header holds a NUL byte: a line that does is no HTTP, and taking it for
    // the empty line would count the headers after it as body.
    if (line.find('\0') != std::string::npos) return Headers::kBroken;
    if (startsWithNoCase(line.c_str(), "Connection:")) {
      // Header values are case-insensitive, and the blank after the colon is optional.
      if (startsWithNoCase(skipBlanks(line.c_str() + 11), "close")) reconnect = true;
    } else if (startsWithNoCase(line.c_str(), "Content-Length:")) {
      remaining = contentLength(line.c_str() + 15);
    }
    // A server that sends header lines without end must not hold the thread past the test.
    if (deadline.passed()) return Headers::kTimeUp;
  }
}

// Ends the work on a broken response: one error line, and the reason kept for the flow.
void brokenResponse(LegacyThreadContext& context, const char* reason) {
  writeLog(LogError, __LINE__, "%s (HTTP_DOWNLOAD_ERROR)", reason);
  context.downloadFailure = reason;
}

}  // namespace

std::string legacyRequestPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(path.size());
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f) {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0f];
    } else {
      encoded += static_cast<char>(c);
    }
  }
  return encoded;
}

void legacyDownloadWork(LegacyThreadContext& context, const std::shared_ptr<Http::IFactory>&) {
  LegacyFlowState& flow = *context.flow;
  const int thread = static_cast<int>(context.threadIndex);
  const Url url(context.serverUrl, 80);
  writeLog(LogInfo, __LINE__, "Start HTTP Download stage on thread %d", thread);
  writeLog(LogInfo, __LINE__, "Begin HTTP Download of http://%s%s%s", url.host.c_str(),
           url.path.c_str(), context.downloadFile.c_str());

  const std::string request = "GET " + legacyRequestPath(url.path + context.downloadFile) +
                              " HTTP/1.1\r\nHost: " + url.host + "\r\n\r\n";
  // Every receive ends with the duration; only a reconnect's connect (its own
  // 10-s time-out at most) can run past it.
  const LegacyDeadline deadline(flow.clock, context.durationSeconds * 1000000);

  uint64_t total = 0;
  bool reconnect = false;
  char chunk[kChunkBytes];
  while (!deadline.passed()) {
    if (reconnect) {
      if (context.connection) context.connection->close();
      context.connection.reset();
      connectLegacyThread(context);
      if (deadline.passed()) break;
    }
    if (!context.connection) {
      brokenResponse(context, kLegacyReadError);
      return;
    }
    // A peer that has gone shows up at the header read.
    context.connection->send(request.data(), request.size());

    int64_t remaining = -1;
    const Headers headers = readHeaders(*context.connection, remaining, reconnect, deadline);
    if (headers == Headers::kTimeUp) break;
    if (headers == Headers::kBroken) {
      brokenResponse(context, kLegacyReadError);
      return;
    }
    if (headers == Headers::kNotFound || headers == Headers::kNotOk) {
      brokenResponse(context,
                     headers == Headers::kNotFound ? kLegacyNotFoundError : kLegacyStatusError);
      return;
    }
    if (remaining <= 0) {
      brokenResponse(context, kLegacyLengthError);
      return;
    }

    while (remaining > 0) {
      const uint64_t wait = deadline.millisLeft();
      if (wait == 0) break;
      const size_t wanted = static_cast<size_t>(std::min<int64_t>(remaining, kChunkBytes));
      const IoResult got = context.connection->receive(chunk, wanted, wait);
      // Cut off, or the receive time-out passed: the next request shows whether
      // the connection still works.
      if (!got.ok || got.bytes <= 0) break;
      total += static_cast<uint64_t>(got.bytes);
      remaining -= got.bytes;
      const uint64_t elapsedMs = deadline.elapsedMicros() / 1000;
      {
        ScopedLock guard(flow.lock);
        context.bytes = total;
        context.elapsedMs = elapsedMs;
      }
      context.downloadBandwidth = total * 1000 / (elapsedMs + 1);
    }
  }

  writeLog(LogInfo, __LINE__, "HTTP Download stage - Thread:%d, Bandwidth: %ld [bytes/sec]", thread,
           static_cast<long>(context.downloadBandwidth));
  writeLog(LogInfo, __LINE__, "End HTTP Download stage on thread:%d", thread);
}

}  // namespace Quarn::Tachymark
