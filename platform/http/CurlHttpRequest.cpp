#include "platform/http/CurlHttpRequest.h"

#include <climits>
#include <new>

#include <boost/algorithm/string/predicate.hpp>

#include "platform/Logger.h"

namespace Quarn::Http {

// --- responses ---------------------------------------------------------------

CurlHttpResponse::CurlHttpResponse(CURL* handle, CURLcode resultCode, std::string body)
    : resultCode_(resultCode), body_(std::move(body)) {
  readInfo(handle);
}

void CurlHttpResponse::readInfo(CURL* handle) {
  // start() passes a null handle when no transfer took place; there is nothing to read then.
  if (handle == nullptr) return;
  long status = 0;
  if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) status_ = status;
  char* type = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    // The text belongs to the handle, so it is copied. Parameters are cut off: "application/json;
    // charset=utf-8" becomes "application/json".
    contentType_ = type;
    contentType_ = contentType_.substr(0, contentType_.find(';'));
  }
}

// This is the transfer's result, not the HTTP status: a 404 answer still carries CURLE_OK, as
// CURLOPT_FAILONERROR is not set.
Error CurlHttpResponse::error() const {
  return Error(kErrorHttp, static_cast<uint32_t>(resultCode_), curl_easy_strerror(resultCode_));
}

// --- requests ----------------------------------------------------------------

namespace {

const char* failureName(CURLcode code, bool caPathApplied) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "HostNotFoundException";
    case CURLE_COULDNT_CONNECT:
      return "Network is Unreachable";
    case CURLE_OPERATION_TIMEDOUT:
      return "TimeoutException";
    case CURLE_SSL_CACERT_BADFILE:
      return caPathApplied ? "could not load CACERT file" : "UnknownException";
    default:
      return "UnknownException";
  }
}

// Redirects may switch from http to https but never leave https.
const char* redirectProtocolsFor(const std::string& url) {
  return boost::algorithm::istarts_with(url, "https://") ? "https" : "http,https";
}

}  // namespace

long CurlHttpRequest::curlTimeout(uint64_t millis) {
  // To libcurl a timeout of 0 means none at all, so 0 becomes the shortest one, 1 ms.
  if (millis == 0) return 1;
  if (millis > static_cast<uint64_t>(LONG_MAX)) return LONG_MAX;
  return static_cast<long>(millis);
}

template <typename Value>
bool CurlHttpRequest::setOption(CURLoption option, Value value, const char* label) {
  // curl_easy_setopt is variadic and converts nothing: the value must already have the type the
  // option expects, hence 1L rather than 1 at the callers.
  CURLcode code = curl_easy_setopt(handle_, option, value);
  if (code != CURLE_OK) {
    writeLog(LogWarning, __LINE__, "Failed to set request option '%s': %s", label,
             curl_easy_strerror(code));
    return false;
  }
  return true;
}

// `threads` must not be null, since the lock is created from it at once; the handler may be null,
// and an empty `findBundle` means the default search. The lock is made from the member because the
// parameter has been moved from, so threads_ has to be initialised before deliveryLock_.
CurlHttpRequest::CurlHttpRequest(const ClientConfig& config, std::shared_ptr<IEventHandler> handler,
                                 uint64_t timeoutMillis, std::shared_ptr<IThreadFactory> threads,
                                 CaBundleFinder findBundle)
    : interfaceBinding_(config.getInterfaceBinding()),
      caCertificatePath_(config.getCaCertificatePath()),
      handler_(std::move(handler)),
      threads_(std::move(threads)),
      findBundle_(findBundle ? std::move(findBundle)
                             : CaBundleFinder([] { return findCaBundle(); })),
      deliveryLock_(threads_->createLock()) {
  handle_ = curl_easy_init();
  if (handle_ == nullptr) {
    writeLog(LogWarning, __LINE__, "Failed to initialize request object");
    return;
  }
  if (!installHeaders(std::string())) return;

  // A local is enough, because libcurl copies string options. The header list is not copied, which
  // is why headers_ keeps it.
  const std::string userAgent = config.getUserAgent();
  curl_write_callback writer = &CurlHttpRequest::writeBody;
  // A redirect keeps the POST after 301 and 302 (and 307 and 308, as always); 303
  // asks for a GET without the body, and a second POST would store the result twice.
  const long postRedirects = CURL_REDIR_POST_301 | CURL_REDIR_POST_302;
  // Transfers run off the main thread, so libcurl must not time out with signals.
  valid_ = setOption(CURLOPT_NOSIGNAL, 1L, "Disable signals") &&
           setOption(CURLOPT_FOLLOWLOCATION, 1L, "Enable redirect follow") &&
           setOption(CURLOPT_MAXREDIRS, 10L, "Redirect limit") &&
           setOption(CURLOPT_PROTOCOLS_STR, "http,https", "Allowed protocols") &&
           setOption(CURLOPT_REDIR_PROTOCOLS_STR, "http,https", "Allowed redirect protocols") &&
           setOption(CURLOPT_POSTREDIR, postRedirects, "Keep POST on redirect") &&
           setOption(CURLOPT_USERAGENT, userAgent.c_str(), "User-Agent header") &&
           setOption(CURLOPT_WRITEFUNCTION, writer, "Write callback") &&
           setOption(CURLOPT_WRITEDATA, static_cast<void*>(this), "Callback data") &&
           setOption(CURLOPT_TIMEOUT_MS, curlTimeout(timeoutMillis), "Timeout") &&
           setOption(CURLOPT_TCP_KEEPALIVE, 1L, "TCP keep-alive");

  if (!interfaceBinding_.empty() &&
      !setOption(CURLOPT_INTERFACE, interfaceBinding_.c_str(), "Bind to interface")) {
    valid_ = false;
  }
  // libcurl's defaults already verify; set them anyway so that nothing else can weaken them.
  if (!setOption(CURLOPT_SSL_VERIFYPEER, 1L, "Verify peer") ||
      !setOption(CURLOPT_SSL_VERIFYHOST, 2L, "Verify host")) {
    valid_ = false;
  }
  // The user's CA file replaces libcurl's default even when an earlier step failed,
  // and it alone is trusted: libcurl would also trust the system's certificate folder.
  if (!caCertificatePath_.empty()) {
    // Also stops perform() from searching for another bundle when the user's file cannot be
    // loaded.
    caPathApplied_ = true;
    if (!setOption(CURLOPT_CAINFO, caCertificatePath_.c_str(), "Certificate path") ||
        !setOption(CURLOPT_CAPATH, static_cast<const char*>(nullptr), "Certificate folder")) {
      valid_ = false;
    }
  }
}

CurlHttpRequest::~CurlHttpRequest() {
  // The handle goes first, since it still points to the header list.
  if (handle_ != nullptr) curl_easy_cleanup(handle_);
  curl_slist_free_all(headers_);
}

bool CurlHttpRequest::installHeaders(const std::string& contentType) {
  curl_slist* list = curl_slist_append(nullptr, "Accept: application/json");
  if (list != nullptr && !contentType.empty()) {
    curl_slist* longer = curl_slist_append(list, ("Content-Type: " + contentType).c_str());
    // A failed append returns null and leaves the old list alone, so it has to be freed here.
    if (longer == nullptr) curl_slist_free_all(list);
    list = longer;
  }
  if (list == nullptr) {
    writeLog(LogWarning, __LINE__, "Failed to initialize HTTP header list");
    return false;
  }
  // The new list is complete before the handle sees it, and the old one is freed only after the
  // switch. A failure thus leaves the handle with the headers it had.
  if (!setOption(CURLOPT_HTTPHEADER, list, "HTTP headers")) {
    curl_slist_free_all(list);
    return false;
  }
  // Replaced, not appended to, so a second body does not send two Content-Types.
  curl_slist_free_all(headers_);
  headers_ = list;
  return true;
}

bool CurlHttpRequest::refuseWhileRunning() {
  // The acquire pairs with the release store in run(): a caller that sees false also sees all that
  // the transfer thread wrote before it.
  if (!running_.load(std::memory_order_acquire)) return false;
  writeLog(LogWarning, __LINE__, "HTTP request cannot be changed while it runs");
  return true;
}

bool CurlHttpRequest::setUrl(const std::string& url) {
  if (refuseWhileRunning()) return false;
  // The redirect rule follows the URL and is set again with each one, so a request reused for
  // another address does not keep the earlier rule.
  return setOption(CURLOPT_URL, url.c_str(), "Request URL") &&
         setOption(CURLOPT_REDIR_PROTOCOLS_STR, redirectProtocolsFor(url),
                   "Allowed redirect protocols");
}

bool CurlHttpRequest::setMethod(int method) {
  if (refuseWhileRunning()) return false;
  switch (method) {
    case kMethodGet:
      // Also turns a handle that was set to POST back to GET.
      return setOption(CURLOPT_HTTPGET, 1L, "Request method");
    case kMethodPost:
      if (!setOption(CURLOPT_POST, 1L, "Request method")) return false;
      // Without a body of its own libcurl would read the POST body from standard input.
      return hasPostData_ || setOption(CURLOPT_COPYPOSTFIELDS, "", "POST payload");
    default:
      writeLog(LogWarning, __LINE__, "Invalid method provided for HTTP request");
      return false;
  }
}

bool CurlHttpRequest::setPostData(const std::string& body, const std::string& contentType) {
  if (refuseWhileRunning()) return false;
  // Installed afresh for each body; an empty content type leaves just the Accept header. libcurl
  // copies the body below, so the caller's text need not outlive this call.
  if (!installHeaders(contentType)) return false;
  // The size first, so that a body holding zero bytes is copied whole.
  hasPostData_ = setOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()),
                           "POST payload size") &&
                 setOption(CURLOPT_COPYPOSTFIELDS, body.c_str(), "POST payload");
  return hasPostData_;
}

bool CurlHttpRequest::setMaxResponseSize(int64_t bytes) {
  if (refuseWhileRunning()) return false;
  // A negative limit means no limit; 0 refuses the first body byte.
  maxResponseSize_ = bytes;
  return true;
}

bool CurlHttpRequest::setTimeout(uint64_t millis) {
  if (refuseWhileRunning()) return false;
  return setOption(CURLOPT_TIMEOUT_MS, curlTimeout(millis), "Timeout");
}

bool CurlHttpRequest::start() {
  // Held until start() returns, so that even a very quick transfer cannot deliver its response
  // before then.
  ScopedLock guard(deliveryLock_);
  bool idle = false;
  // Test and set in one step: of two threads starting the same request, one wins and the other is
  // refused.
  if (!running_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
    writeLog(LogWarning, __LINE__, "HTTP request is already running; second start refused");
    return false;
  }
  // The thread keeps the request alive through this reference, so the caller may drop its own. The
  // request must therefore be owned by a shared_ptr.
  std::shared_ptr<IThread> thread = startThread(*threads_, shared_from_this());
  if (thread && thread->started()) return true;

  // Nobody may wait for ever on a transfer that never began.
  writeLog(LogWarning, __LINE__, "Failed to start thread for HTTP request");
  auto response = std::make_shared<CurlHttpResponse>(nullptr, CURLE_FAILED_INIT);
  // Cleared before the handler is called, so that the handler may change or start the request
  // again; the lock is recursive, so a nested start() does not block. The result is true because
  // the outcome has already been reported through the handler.
  running_.store(false, std::memory_order_release);
  if (handler_) handler_->onResponse(getId(), response);
  return true;
}

void CurlHttpRequest::run() {
  // Performed without the lock; otherwise a second start() would wait for the whole transfer
  // instead of being refused at once.
  std::shared_ptr<IResponse> response = perform();
  ScopedLock guard(deliveryLock_);
  running_.store(false, std::memory_order_release);
  if (handler_) handler_->onResponse(getId(), response);
}

size_t CurlHttpRequest::writeBody(char* data, size_t size, size_t count, void* context) {
  auto* request = static_cast<CurlHttpRequest*>(context);
  const uint64_t bytes = static_cast<uint64_t>(size) * count;
  // The chunk is counted before it is stored: with a limit of 1000 and 900 bytes received, 100
  // more are accepted, but 200 make 1100 and end the transfer. Returning less than was offered
  // makes libcurl stop with a write error.
  if (request->maxResponseSize_ >= 0 &&
      request->received_ + bytes > static_cast<uint64_t>(request->maxResponseSize_)) {
    writeLog(LogWarning, __LINE__,
             "Received larger HTTP response than expected -- aborting download. The limit is "
             "%lld bytes.",
             static_cast<long long>(request->maxResponseSize_));
    return 0;
  }
  try {
    request->body_.append(data, bytes);
  } catch (const std::bad_alloc&) {
    return 0;  // out of memory: end the transfer with the write error, never throw into libcurl
  }
  request->received_ += bytes;
  return bytes;
}

void CurlHttpRequest::applyCaBundle() {
  // Set before the search and whatever it finds, so that perform() cannot loop. Without a bundle
  // the second attempt runs with unchanged settings.
  caPathApplied_ = true;
  std::string bundle = findBundle_();
  if (!bundle.empty()) valid_ = setOption(CURLOPT_CAINFO, bundle.c_str(), "Certificate path");
}

std::shared_ptr<IResponse> CurlHttpRequest::perform() {
  // At most two passes: the second follows a single bundle search.
  for (;;) {
    // Each pass starts empty, so bytes of an earlier attempt neither mix into the body nor count
    // towards the limit.
    body_.clear();
    received_ = 0;
    CURLcode code = curl_easy_perform(handle_);

    const char* effective = nullptr;
    if (curl_easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK) {
      writeLog(LogWarning, __LINE__, "Failed to retrieve effective URL for HTTP request");
    }
    // Copied, since the text belongs to the handle; a null pointer becomes an empty text for the
    // log.
    const std::string url = effective != nullptr ? effective : "";

    // Any answer from the server ends here, error statuses included.
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
      writeLog(LogInfo, __LINE__,
               "HTTP request (effective url: %s) completed with response code %ld", url.c_str(),
               status);
      return std::make_shared<CurlHttpResponse>(handle_, code, std::move(body_));
    }
    // libcurl could not load its built-in CA file: look for one once, then try once more.
    if (code == CURLE_SSL_CACERT_BADFILE && !caPathApplied_) {
      applyCaBundle();
      continue;
    }
    writeLog(LogWarning, __LINE__, "Failure during HTTP request (effective url: %s)", url.c_str());
    writeLog(LogWarning, __LINE__, "%s", failureName(code, caPathApplied_));
    writeLog(LogWarning, __LINE__, "%s", curl_easy_strerror(code));
    std::string().swap(body_);  // an aborted large body gives its memory back now
    return std::make_shared<CurlHttpResponse>(handle_, code);
  }
}

}  // namespace Quarn::Http
