// The download phase's work: plain HTTP/1.1 on the thread's own raw connection.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "cli/fallback/LegacyTestStage.h"
#include "platform/Logger.h"
#include "platform/Url.h"
#include "platform/posix/BlockingConnection.h"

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

enum class Headers { kComplete, kBroken, kTimeUp };

// Reads the header lines of one response: the announced body length (-1 without
// a Content-Length line) and whether the server closes the connection after it.
template <typename TimeUp>
Headers readHeaders(Posix::SocketApi& api, int fd, int64_t& remaining, bool& reconnect,
                    const TimeUp& timeUp) {
  char line[kLineBufferBytes];
  for (;;) {
    if (Posix::readLine(api, fd, line, kLineBufferBytes - 1) <= 0) return Headers::kBroken;
    if (line[0] == '\0') return Headers::kComplete;
    if (startsWithNoCase(line, "Connection:")) {
      // Header values are case-insensitive, and the blank after the colon is optional.
      if (startsWithNoCase(skipBlanks(line + 11), "close")) reconnect = true;
    } else if (startsWithNoCase(line, "Content-Length:")) {
      remaining = contentLength(line + 15);
    }
    // A server that trickles header lines must not hold the thread past the test.
    if (timeUp()) return Headers::kTimeUp;
  }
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
  Posix::SocketApi& api = *flow.sockets;
  const int thread = static_cast<int>(context.threadIndex);
  const Url url(context.serverUrl, 80);
  writeLog(LogInfo, __LINE__, "Start HTTP Download stage on thread %d", thread);
  writeLog(LogInfo, __LINE__, "Begin HTTP Download of http://%s%s%s", url.host.c_str(),
           url.path.c_str(), context.downloadFile.c_str());

  const std::string request = "GET " + legacyRequestPath(url.path + context.downloadFile) +
                              " HTTP/1.1\r\nHost: " + url.host + "\r\n\r\n";
  const uint64_t start = flow.clock->now();
  const uint64_t durationMicros = context.durationSeconds * 1000000;
  auto elapsedMicros = [&]() -> uint64_t {
    const uint64_t now = flow.clock->now();
    return now > start ? now - start : 0;
  };
  auto timeUp = [&] { return elapsedMicros() >= durationMicros; };

  uint64_t total = 0;
  bool reconnect = false;
  char chunk[kChunkBytes];
  while (!timeUp()) {
    if (reconnect) {
      if (context.socket >= 0) Posix::closeConnection(api, context.socket);
      context.socket = -1;
      connectLegacyThread(context);
    }
    // A peer that has gone shows up at the header read; it must not raise SIGPIPE.
    Posix::sendSome(api, context.socket, request.data(), request.size());

    int64_t remaining = -1;
    const Headers headers = readHeaders(api, context.socket, remaining, reconnect, timeUp);
    if (headers == Headers::kBroken) {
      writeLog(LogError, __LINE__, "Error reading HTTP response (HTTP_DOWNLOAD_ERROR)");
      return;
    }
    if (headers == Headers::kTimeUp) break;
    if (remaining <= 0) {
      writeLog(LogError, __LINE__, "Couldn't read Content-Length (HTTP_DOWNLOAD_ERROR)");
      return;
    }

    while (remaining > 0 && !timeUp()) {
      const size_t wanted = static_cast<size_t>(std::min<int64_t>(remaining, kChunkBytes));
      const int64_t got = Posix::receiveSome(api, context.socket, chunk, wanted);
      if (got <= 0) break;  // cut off: the next request shows whether the connection still works
      total += static_cast<uint64_t>(got);
      remaining -= got;
      const uint64_t elapsedMs = elapsedMicros() / 1000;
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
