// Requests and responses over libcurl's easy interface, one thread per transfer.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Threading.h"
#include "platform/http/CaBundle.h"
#include "platform/http/ClientConfig.h"
#include "platform/http/Request.h"

namespace Quarn::Http {

class CurlHttpResponse : public IResponse {
 public:
  // Reads the status and content type from `handle` (which may be null: then
  // the status is 0 and there is no content type). A failed transfer has no body.
  CurlHttpResponse(CURL* handle, CURLcode resultCode, std::string body = std::string());

  // IResponse
  bool isOk() const override { return resultCode_ == CURLE_OK; }
  int64_t statusCode() const override { return status_; }
  const std::string& body() const override { return body_; }
  std::string contentType() const override { return contentType_; }
  Error error() const override;

 private:
  void readInfo(CURL* handle);

  CURLcode resultCode_;
  int64_t status_ = 0;
  std::string body_;
  std::string contentType_;
};

class CurlHttpRequest : public IRequest,
                        public Runnable,
                        public std::enable_shared_from_this<CurlHttpRequest> {
 public:
  // Copies what it needs from `config`; never uses it afterwards. Must be
  // owned by a shared pointer (start() hands one to the thread). `threads`
  // runs each transfer. `findBundle` (findCaBundle when empty) is asked once,
  // after libcurl failed to load its own CA file; never when the user named one.
  CurlHttpRequest(const ClientConfig& config, std::shared_ptr<IEventHandler> handler,
                  uint64_t timeoutMillis, std::shared_ptr<IThreadFactory> threads,
                  CaBundleFinder findBundle = CaBundleFinder());
  ~CurlHttpRequest() override;

  // IRequest
  bool isValid() const override { return valid_; }
  bool start() override;
  bool setUrl(const std::string& url) override;
  bool setMethod(int method) override;
  bool setPostData(const std::string& body, const std::string& contentType) override;
  bool setMaxResponseSize(int64_t bytes) override;
  bool setTimeout(uint64_t millis) override;

  // Runnable
  // The transfer, on the request's own thread; ends with the handler's onResponse.
  void run() override;

  // libcurl's CURLOPT_TIMEOUT_MS for a time-out in milliseconds: 0 would mean
  // "never", so it becomes 1; values beyond a long are capped.
  static long curlTimeout(uint64_t millis);

 private:
  static size_t writeBody(char* data, size_t size, size_t count, void* request);

  template <typename Value>
  bool setOption(CURLoption option, Value value, const char* label);
  bool refuseWhileRunning();
  bool installHeaders(const std::string& contentType);
  std::shared_ptr<IResponse> perform();
  void applyCaBundle();

  // Set by the constructor and the setters, which run only while no transfer
  // does; the transfer's thread reads them afterwards.
  std::string interfaceBinding_;
  std::string caCertificatePath_;
  bool valid_ = false;
  bool caPathApplied_ = false;  // a CA file was given to libcurl; a later CA failure is final
  bool hasPostData_ = false;
  curl_slist* headers_ = nullptr;
  CURL* handle_ = nullptr;
  int64_t maxResponseSize_ = -1;
  std::shared_ptr<IEventHandler> handler_;
  std::shared_ptr<IThreadFactory> threads_;
  CaBundleFinder findBundle_;

  // Touched only by the running transfer.
  std::string body_;
  uint64_t received_ = 0;  // bytes of this transfer's body so far

  // Held while a start is decided and while a response is delivered, so a
  // caller woken by one response cannot restart before that delivery ends.
  std::shared_ptr<ILock> deliveryLock_;
  std::atomic<bool> running_{false};
};

}  // namespace Quarn::Http
