// Fakes of the HTTP client for tests of its users: canned responses, a request
// that records what it was set to, and a factory that answers each start on
// the caller's thread, so no thread or socket is involved.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/Request.h"

namespace Quarn::Testing {

class FakeResponse : public Http::IResponse {
 public:
  // A completed transfer with this status, body and content type.
  FakeResponse(int64_t status, std::string body, std::string contentType = "text/plain");
  // A failed transfer with this libcurl result (7: could not connect, 28: time-out, ...).
  static std::shared_ptr<FakeResponse> failure(uint32_t curlCode);

  // IResponse
  bool isOk() const override { return curlCode_ == 0; }
  int64_t statusCode() const override { return status_; }
  const std::string& body() const override { return body_; }
  std::string contentType() const override { return contentType_; }
  Error error() const override;

 private:
  uint32_t curlCode_ = 0;
  int64_t status_;
  std::string body_;
  std::string contentType_;
};

// Records every response it is handed, with the request identifier.
class RecordingEventHandler : public Http::IEventHandler {
 public:
  struct Delivery {
    std::string requestId;
    std::shared_ptr<Http::IResponse> response;
  };
  using Hook = std::function<void(const Delivery&)>;

  // IEventHandler
  void onResponse(const std::string& requestId,
                  const std::shared_ptr<Http::IResponse>& response) override;

  // Runs after each delivery is recorded, on the delivering thread.
  void setHook(Hook hook);
  std::vector<Delivery> deliveries();

 private:
  std::mutex mutex_;
  std::vector<Delivery> deliveries_;  // guarded by mutex_
  Hook hook_;                         // guarded by mutex_
};

// What one request was configured with, as the factory saw it at each start.
struct RecordedRequest {
  uint64_t timeoutMillis = 0;
  std::string url;
  int method = Http::kMethodGet;
  std::string body;
  std::string contentType;
  int64_t maxResponseSize = -1;
};

// Must outlive the requests it makes.
class FakeRequestFactory : public Http::IFactory {
 public:
  using Responder = std::function<std::shared_ptr<Http::IResponse>(const RecordedRequest&)>;

  // Each start takes the oldest queued response; with none queued, the
  // responder answers (when set), else a failure with code 7.
  void enqueue(std::shared_ptr<Http::IResponse> response);
  void setResponder(Responder responder);
  // The next `count` setter calls (any setter) return false.
  void failNextSetters(int count);

  // Every started request, oldest first.
  std::vector<RecordedRequest> started();
  size_t createdCount();

  // IFactory
  std::shared_ptr<Http::IRequest> createRequest(std::shared_ptr<Http::IEventHandler> handler,
                                                uint64_t timeoutMillis) override;

  // Used by the fake requests.
  std::shared_ptr<Http::IResponse> answer(const RecordedRequest& request);
  bool takeSetterFailure();

 private:
  std::mutex mutex_;
  std::deque<std::shared_ptr<Http::IResponse>> queued_;
  Responder responder_;
  std::vector<RecordedRequest> started_;
  size_t created_ = 0;
  int setterFailures_ = 0;
};

}  // namespace Quarn::Testing
