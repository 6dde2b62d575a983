#include "support/platform/FakeHttp.h"

#include <curl/curl.h>

namespace Quarn::Testing {

FakeResponse::FakeResponse(int64_t status, std::string body, std::string contentType)
    : status_(status), body_(std::move(body)), contentType_(std::move(contentType)) {}

// Status 0 and an empty body stand for a transfer that got no reply. The code must be non-zero,
// since isOk() treats 0 as success.
std::shared_ptr<FakeResponse> FakeResponse::failure(uint32_t curlCode) {
  auto response = std::make_shared<FakeResponse>(0, "", "");
  response->curlCode_ = curlCode;
  return response;
}

Error FakeResponse::error() const {
  return Error(kErrorHttp, curlCode_, curl_easy_strerror(static_cast<CURLcode>(curlCode_)));
}

void RecordingEventHandler::onResponse(const std::string& requestId,
                                       const std::shared_ptr<Http::IResponse>& response) {
  Hook hook;
  // The hook is copied under the lock and run after it is released, so it can call deliveries() or
  // setHook() without deadlocking, and it already finds this delivery in the list.
  Delivery delivery{requestId, response};
  {
    std::lock_guard<std::mutex> guard(mutex_);
    deliveries_.push_back(delivery);
    hook = hook_;
  }
  if (hook) hook(delivery);
}

void RecordingEventHandler::setHook(Hook hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  hook_ = std::move(hook);
}

std::vector<RecordingEventHandler::Delivery> RecordingEventHandler::deliveries() {
  std::lock_guard<std::mutex> guard(mutex_);
  return deliveries_;
}

namespace {

class FakeRequest : public Http::IRequest {
 public:
  FakeRequest(FakeRequestFactory& factory, std::shared_ptr<Http::IEventHandler> handler,
              uint64_t timeoutMillis)
      : factory_(factory), handler_(std::move(handler)) {
    recorded_.timeoutMillis = timeoutMillis;
  }

  // IRequest
  bool isValid() const override { return true; }
  bool start() override {
    auto response = factory_.answer(recorded_);
    if (handler_) handler_->onResponse(getId(), response);
    return true;
  }
  bool setUrl(const std::string& url) override {
    if (factory_.takeSetterFailure()) return false;
    recorded_.url = url;
    return true;
  }
  bool setMethod(int method) override {
    if (factory_.takeSetterFailure()) return false;
    if (method != Http::kMethodGet && method != Http::kMethodPost) return false;
    recorded_.method = method;
    return true;
  }
  bool setPostData(const std::string& body, const std::string& contentType) override {
    if (factory_.takeSetterFailure()) return false;
    recorded_.body = body;
    recorded_.contentType = contentType;
    return true;
  }
  bool setMaxResponseSize(int64_t bytes) override {
    if (factory_.takeSetterFailure()) return false;
    recorded_.maxResponseSize = bytes;
    return true;
  }
  bool setTimeout(uint64_t millis) override {
    if (factory_.takeSetterFailure()) return false;
    recorded_.timeoutMillis = millis;
    return true;
  }

 private:
  FakeRequestFactory& factory_;
  std::shared_ptr<Http::IEventHandler> handler_;
  RecordedRequest recorded_;
};

}  // namespace

void FakeRequestFactory::enqueue(std::shared_ptr<Http::IResponse> response) {
  std::lock_guard<std::mutex> guard(mutex_);
  queued_.push_back(std::move(response));
}

void FakeRequestFactory::setResponder(Responder responder) {
  std::lock_guard<std::mutex> guard(mutex_);
  responder_ = std::move(responder);
}

void FakeRequestFactory::failNextSetters(int count) {
  std::lock_guard<std::mutex> guard(mutex_);
  setterFailures_ = count;
}

std::vector<RecordedRequest> FakeRequestFactory::started() {
  std::lock_guard<std::mutex> guard(mutex_);
  return started_;
}

size_t FakeRequestFactory::createdCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return created_;
}

std::shared_ptr<Http::IRequest> FakeRequestFactory::createRequest(
    std::shared_ptr<Http::IEventHandler> handler, uint64_t timeoutMillis) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++created_;
  }
  return std::make_shared<FakeRequest>(*this, std::move(handler), timeoutMillis);
}

std::shared_ptr<Http::IResponse> FakeRequestFactory::answer(const RecordedRequest& request) {
  Responder responder;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    started_.push_back(request);
    // The queue wins over the responder: with one response queued and a responder set, the first
    // start gets the queued one and the second reaches the responder.
    if (!queued_.empty()) {
      auto response = queued_.front();
      queued_.pop_front();
      return response;
    }
    responder = responder_;
  }
  // Called without the mutex, so a responder may enqueue, or read started(), which already
  // includes this request.
  if (responder) return responder(request);
  return FakeResponse::failure(CURLE_COULDNT_CONNECT);
}

bool FakeRequestFactory::takeSetterFailure() {
  std::lock_guard<std::mutex> guard(mutex_);
  // After failNextSetters(2) the count goes 2, 1, 0: two setter calls fail, on whichever requests
  // make them, and the third goes through.
  if (setterFailures_ <= 0) return false;
  --setterFailures_;
  return true;
}

}  // namespace Quarn::Testing
