// The units of work of the plain-HTTP fallback test: what one thread does in the
// download, upload and latency phases.
#pragma once

#include <functional>
#include <memory>

#include "cli/fallback/LegacyFlowState.h"
#include "platform/http/Request.h"

namespace Quarn::Http {

// The work of one thread in one phase. Lives on the flow's stack and outlives
// every thread that runs it.
class LegacyTestStage {
 public:
  virtual ~LegacyTestStage() = default;
  // Runs the work with the thread's context, on the calling thread.
  virtual void run(Tachymark::LegacyThreadContext& context) = 0;
};

class LegacyHttpTestStage : public LegacyTestStage {
 public:
  using Work =
      std::function<void(Tachymark::LegacyThreadContext&, const std::shared_ptr<IFactory>&)>;

  LegacyHttpTestStage(Work work, std::shared_ptr<IFactory> factory);

  // LegacyTestStage
  // Calls the work with the context and the stored request factory.
  void run(Tachymark::LegacyThreadContext& context) override;

 private:
  Work work_;
  std::shared_ptr<IFactory> factory_;
};

}  // namespace Quarn::Http

namespace Quarn::Tachymark {

// Why a download work ends before its duration: the response broke off or is
// not HTTP, it announces no body length, or its status is not 200 (404, or any
// other): an error page is no download data.
constexpr const char* kLegacyReadError = "Error reading HTTP response";
constexpr const char* kLegacyLengthError = "Couldn't read Content-Length";
constexpr const char* kLegacyNotFoundError = "Download document not found";
constexpr const char* kLegacyStatusError = "Cannot retrieve download document";
// Why a download in which no thread received body bytes failed, when no thread
// ended early: the time ran out first (headers without end, a trickle).
constexpr const char* kLegacyNoDataError = "No data received during the test";

// HTTP/1.1 GETs of the download file on the context's raw connection, repeated
// until durationSeconds have passed; counts body bytes of 200 responses only. A
// response with another status, or a broken one, ends this thread's work with
// one error line (its reason kept in downloadFailure); a failed reconnect ends
// the process.
void legacyDownloadWork(LegacyThreadContext& context,
                        const std::shared_ptr<Http::IFactory>& factory);

// POSTs of a 199-entry form body to serverUrl, repeated until durationSeconds have
// passed. Each completed POST counts its body: the size the server reports must
// be readable (1 to 2^31 - 1), and one that differs from the body is impossible
// once the POST completed, so it only brings one warning per thread.
// HTTP failures end the process (status 2, context "HTTPUpload").
void legacyUploadWork(LegacyThreadContext& context, const std::shared_ptr<Http::IFactory>& factory);

// The latency phase's bound: one request's time-out, whatever the ping count.
constexpr uint64_t kLegacyLatencyPhaseMillis = 15000;

// pingCount GETs of baseUrl + "latency.txt"; leaves the average request time in ms
// in latencyResultMs. The phase ends within kLegacyLatencyPhaseMillis: no ping
// waits past it, and one cut off by it leaves the average of the pings before
// (with a warning). Other HTTP failures end the process (status 2, context
// "HTTPLatency"), as does a first ping that takes the whole phase.
void legacyLatencyWork(LegacyThreadContext& context,
                       const std::shared_ptr<Http::IFactory>& factory);

// The latency document and the upload's reply are a few bytes ("test=test",
// "size=<n>"); a larger reply ends the transfer as an HTTP error.
constexpr int64_t kMaxLegacyReplyBytes = 65536;

// The upload's form body: "&entry<k>=" and 1000 filler bytes, for k = 1 to 199.
std::string legacyUploadBody();

// The number after the first "size=" of the upload reply's body; -1 when there is none.
int64_t legacyReportedSize(const std::string& body);

// The request path with every control, space and non-ASCII byte percent-encoded,
// so that no configured URL can add lines to a raw request.
std::string legacyRequestPath(const std::string& path);

}  // namespace Quarn::Tachymark
