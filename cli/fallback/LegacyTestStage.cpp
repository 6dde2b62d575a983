// The stage object and the two works that go through the request factory.
#include "cli/fallback/LegacyTestStage.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/Logger.h"
#include "platform/Process.h"
#include "platform/http/EventHandler.h"

namespace Quarn::Http {

LegacyHttpTestStage::LegacyHttpTestStage(Work work, std::shared_ptr<IFactory> factory)
    : work_(std::move(work)), factory_(std::move(factory)) {}

void LegacyHttpTestStage::run(Tachymark::LegacyThreadContext& context) { work_(context, factory_); }

}  // namespace Quarn::Http

namespace Quarn::Tachymark {

namespace {

// Room for the finished body of 200882 bytes, so that the appends in legacyUploadBody need no
// second allocation.
constexpr size_t kUploadBufferBytes = 202000;
constexpr size_t kUploadBodyThreshold = 200000;
constexpr uint64_t kLatencyTimeoutMillis = 15000;

// Ends the process for a transfer that did not complete.
[[noreturn]] void transferFailed(const std::shared_ptr<Http::IResponse>& response,
                                 const char* context) {
  // A null response gets an error made up here, so that both kinds of failure end in the same
  // report.
  const Error error = response ? response->error() : Error(kErrorHttp, "No response");
  const std::string name = Http::httpErrorName(error);
  fatalError(name.c_str(), error.message().c_str(), context);
}

// Starts the request and waits for its response. A request that does not start
// would never report, so it ends the process instead of waiting for ever.
std::shared_ptr<Http::IResponse> exchange(Http::IRequest& request, Http::EventHandler& handler,
                                          const char* context) {
  if (!request.start()) {
    fatalError("RequestConstructionError", "HTTP request construction failed", context);
  }
  return handler.waitForResponse();
}

}  // namespace

// Reads the leading number and ignores what follows it: "size=12ab" gives 12, while "size=" and a
// number too large for 64 bits give -1. A minus sign is accepted, so "size=-5" gives -5; callers
// have to check the range themselves.
int64_t legacyReportedSize(const std::string& body) {
  const size_t at = body.find("size=");
  if (at == std::string::npos) return -1;
  const char* digits = body.c_str() + at + 5;
  // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would make a good number look unreadable.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(digits, &end, 10);
  if (end == digits || errno == ERANGE) return -1;
  return value;
}

std::string legacyUploadBody() {
  const std::string filler = [] {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "ABCDEFGHIJ";
    return text;
  }();
  std::string body;
  body.reserve(kUploadBufferBytes);
  // An entry takes 1007 bytes plus the digits of its number. After entry 198 the body holds 199872
  // bytes, still within the threshold, so entry 199 is added and the loop ends at 200882.
  for (int entry = 1; body.size() <= kUploadBodyThreshold; ++entry) {
    body += "&entry" + std::to_string(entry) + "=";
    body += filler;
  }
  return body;
}

void legacyUploadWork(LegacyThreadContext& context,
                      const std::shared_ptr<Http::IFactory>& factory) {
  LegacyFlowState& flow = *context.flow;
  const int thread = static_cast<int>(context.threadIndex);

  std::string body;
  try {
    body = legacyUploadBody();
  } catch (const std::bad_alloc&) {
    fatalError("HTTP_UPLOAD_ERROR", "Could not allocate buffer", "HTTPUpload");
  }
  // The time starts once the body exists, so building it does not lower the measured speed.
  // Creating the request below does count.
  const uint64_t start = flow.clock->now();
  auto elapsedMicros = [&]() -> uint64_t {
    const uint64_t now = flow.clock->now();
    return now > start ? now - start : 0;
  };
  writeLog(LogInfo, __LINE__, "Start HTTP Upload stage on thread %d", thread);
  writeLog(LogInfo, __LINE__, "Begin HTTP Upload of %s", context.serverUrl.c_str());

  // One handler and one request serve every POST of this thread; the loop only starts the request
  // again. The test's whole duration, in milliseconds, is the request's time-out.
  auto handler = std::make_shared<Http::EventHandler>(*flow.threads);
  std::shared_ptr<Http::IRequest> request =
      factory ? factory->createRequest(handler, context.durationSeconds * 1000) : nullptr;
  // An empty content type: the request adds no Content-Type header of its own.
  if (!request || !request->isValid() || !request->setMethod(Http::kMethodPost) ||
      !request->setPostData(body, "") || !request->setUrl(context.serverUrl) ||
      !request->setMaxResponseSize(kMaxLegacyReplyBytes)) {
    fatalError("RequestConstructionError", "HTTP request construction failed", "HTTPUpload");
  }

  const uint64_t durationMicros = context.durationSeconds * 1000000;
  uint64_t total = 0;
  bool mismatchReported = false;
  // The time is checked only after a POST has been counted, so even a duration of 0 sends one
  // body. The last POST may run past the duration, and its extra time is then part of elapsedMs.
  do {
    const std::shared_ptr<Http::IResponse> response = exchange(*request, *handler, "HTTPUpload");
    if (!response || !response->isOk()) transferFailed(response, "HTTPUpload");
    // A transfer that completed can still carry an error status, so the status is checked apart
    // from isOk. Without this an error page would be counted as a finished upload.
    if (response->statusCode() == 404) {
      fatalError("HTTP_UPLOAD_ERROR", "Upload document not found", "HTTPUpload");
    }
    if (response->statusCode() != 200) {
      fatalError("HTTP_UPLOAD_ERROR", "Cannot retrieve upload document", "HTTPUpload");
    }
    const int64_t size = legacyReportedSize(response->body());
    // The lower bound also catches the -1 that legacyReportedSize returns for a reply without a
    // readable number.
    if (size < 1 || size > 2147483647) {
      fatalError("HTTP_UPLOAD_ERROR", "Error reading HTTP response", "HTTPUpload");
    }
    // The POST completed, so the server took the whole body: a size above it or
    // below it cannot be true, and counting it would make any figure the server
    // likes the upload's speed. The client knows what it sent.
    if (static_cast<uint64_t>(size) != body.size() && !mismatchReported) {
      writeLog(LogWarning, __LINE__,
               "HTTP Upload stage - Thread: %d, the server reported %lld bytes for a body of "
               "%zu bytes; the bytes sent are counted instead",
               thread, static_cast<long long>(size), body.size());
      mismatchReported = true;
    }
    total += body.size();
    const uint64_t elapsedMs = elapsedMicros() / 1000;
    {
      // Both counters change under one hold of the flow lock, so a reader that takes the same lock
      // cannot pair a new byte count with an old time.
      ScopedLock guard(flow.lock);
      context.bytes = total;
      context.elapsedMs = elapsedMs;
    }
    // The added millisecond keeps the divisor above zero when a POST finishes in less than 1 ms.
    // One body of 200882 bytes after 99 ms gives 200882000 / 100 = 2008820 bytes per second.
    context.uploadBandwidth = total * 1000 / (elapsedMs + 1);
  } while (elapsedMicros() < durationMicros);

  writeLog(LogInfo, __LINE__, "HTTP Upload stage - Thread: %d, Bandwidth: %ld [bytes/sec]", thread,
           static_cast<long>(context.uploadBandwidth));
  writeLog(LogInfo, __LINE__, "End HTTP Upload stage on thread %d", thread);
}

void legacyLatencyWork(LegacyThreadContext& context,
                       const std::shared_ptr<Http::IFactory>& factory) {
  LegacyFlowState& flow = *context.flow;
  const int thread = static_cast<int>(context.threadIndex);
  writeLog(LogInfo, __LINE__, "Start HTTP Latency stage on thread %d", thread);

  // The request is set up once and started again for each ping. The time-out given here is
  // replaced before each start by what the phase still allows.
  auto handler = std::make_shared<Http::EventHandler>(*flow.threads);
  std::shared_ptr<Http::IRequest> request =
      factory ? factory->createRequest(handler, kLatencyTimeoutMillis) : nullptr;
  if (!request || !request->isValid() || !request->setMethod(Http::kMethodGet) ||
      !request->setUrl(context.baseUrl + "latency.txt") ||
      !request->setMaxResponseSize(kMaxLegacyReplyBytes)) {
    fatalError("RequestConstructionError", "HTTP request construction failed", "HTTPLatency");
  }

  // Each ping waits at most what is left of the phase, so a server that answers
  // slowly holds the run no longer than one request's time-out in all.
  const LegacyDeadline phase(flow.clock, kLegacyLatencyPhaseMillis * 1000);
  uint64_t sumMs = 0;
  int64_t pings = 0;
  for (; pings < context.pingCount && !phase.passed(); ++pings) {
    if (!request->setTimeout(std::min<uint64_t>(kLatencyTimeoutMillis, phase.millisLeft()))) {
      fatalError("RequestConstructionError", "HTTP request construction failed", "HTTPLatency");
    }
    const uint64_t sent = flow.clock->now();
    const std::shared_ptr<Http::IResponse> response = exchange(*request, *handler, "HTTPLatency");
    // Taken before the response is examined, so that the checks and the log line add nothing to
    // the ping's time.
    const uint64_t answered = flow.clock->now();
    if (!response || !response->isOk()) {
      // Cut off by the phase's end: the pings before it are the figure.
      if (pings > 0 && phase.passed()) break;
      transferFailed(response, "HTTPLatency");
    }
    if (response->statusCode() == 404) {
      fatalError("HTTP_LATENCY_ERROR", "Latency document not found", "HTTPLatency");
    }
    if (response->statusCode() != 200) {
      fatalError("HTTP_LATENCY_ERROR", "Cannot retrieve latency document", "HTTPLatency");
    }
    // A 200 without a body is refused as well: the latency document is expected to have content,
    // though what it says is not compared.
    if (response->body().empty()) {
      fatalError("HTTP_LATENCY_ERROR", "Error reading HTTP response", "HTTPLatency");
    }
    // The clock counts microseconds, and a clock that went back gives 0 instead of a huge unsigned
    // difference. The division truncates, so a ping of 900 microseconds adds 0 ms.
    const uint64_t tookMs = (answered > sent ? answered - sent : 0) / 1000;
    sumMs += tookMs;
    writeLog(LogInfo, __LINE__, "HTTP Latency stage - Thread: %d, Time elapsed: %d", thread,
             static_cast<int>(tookMs));
  }
  {
    // Here elapsedMs is the sum of the request times, not the time since the work began: the gaps
    // between pings are left out.
    ScopedLock guard(flow.lock);
    context.elapsedMs = sumMs;
  }
  if (pings < context.pingCount) {
    writeLog(LogWarning, __LINE__,
             "HTTP Latency stage - Thread: %d, the latency phase ended after %d s with %lld of "
             "%lld pings; the latency is their average",
             thread, static_cast<int>(kLegacyLatencyPhaseMillis / 1000),
             static_cast<long long>(pings), static_cast<long long>(context.pingCount));
  }

  // The average covers the pings that finished and truncates: 12, 15 and 16 ms add up to 43, and
  // 43 / 3 gives 14. A pingCount of 0 skips the loop, and the check avoids a division by zero.
  context.latencyResultMs =
      pings > 0 ? static_cast<uint32_t>(sumMs / static_cast<uint64_t>(pings)) : 0;
  writeLog(LogInfo, __LINE__, "HTTP Latency stage - Thread: %d, Latency: %d", thread,
           static_cast<int>(context.latencyResultMs));
  writeLog(LogInfo, __LINE__, "End HTTP Latency stage on thread %d", thread);
}

}  // namespace Quarn::Tachymark
