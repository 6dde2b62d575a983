// HTTP requests, responses and the handlers that receive them. Every user
// follows one pattern: create a request with an EventHandler and a time-out,
// set the URL (and for a POST the method and body), optionally cap the
// response size, start, wait on the handler, read the response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "platform/Error.h"
#include "platform/Json.h"

namespace Quarn::Http {

enum HttpMethod : int {
  kMethodGet = 0,
  kMethodPost = 1,
};

// The outcome of one transfer. Made on the request's thread; read by the
// caller after the handler has handed it over.
class IResponse {
 public:
  virtual ~IResponse() = default;

  // True when the transfer completed, whatever the HTTP status (a 404 is ok).
  virtual bool isOk() const = 0;
  // The HTTP status; 0 when no response arrived.
  virtual int64_t statusCode() const = 0;
  // The whole body of this transfer; empty after a failed one.
  virtual const std::string& body() const = 0;

  // The body as a tree: parsed as JSON when the content type is exactly
  // "application/json", otherwise read as "key=value&..." pairs ('.' in a key
  // separates tree levels, the last of repeated keys wins, nothing is
  // percent-decoded; a key with an empty step, or more than kMaxFormKeySteps
  // steps, is ignored, the latter with a warning). A body that is not valid
  // JSON, or nests deeper than kMaxJsonDepth, gives an empty tree, a warning
  // and bodyTreeOk() false: the body comes from outside and must not end the
  // program.
  const boost::property_tree::ptree& bodyTree();
  // False when the last bodyTree() found malformed JSON.
  bool bodyTreeOk() const { return treeOk_; }

  // The media type without parameters: "application/json; charset=utf-8"
  // gives "application/json". Empty when the server sent none.
  virtual std::string contentType() const = 0;
  // Code kErrorHttp, the libcurl result as sub-code and its text as message;
  // sub-code 0 after a completed transfer.
  virtual Error error() const = 0;

  static constexpr int kMaxJsonDepth = Quarn::kMaxJsonDepth;
  // A form key nests no deeper than a JSON body may.
  static constexpr int kMaxFormKeySteps = Quarn::kMaxJsonDepth;
  // A JSON body larger than this is not read; requests for JSON cap their
  // response size well below it.
  static constexpr size_t kMaxJsonBodyBytes = 1 << 20;

 private:
  boost::property_tree::ptree tree_;
  bool treeOk_ = true;
};

// Receives the responses of the requests it was given to.
class IEventHandler {
 public:
  virtual ~IEventHandler() = default;
  // Called once per started transfer, on the request's thread (or on the
  // starting thread when no thread could be made).
  virtual void onResponse(const std::string& requestId,
                          const std::shared_ptr<IResponse>& response) = 0;
};

// One HTTP or HTTPS exchange, run on a thread of its own. Configure it before
// start(); the setters refuse (false) while a transfer runs. A request may be
// started again once its response has arrived; each start begins with an
// empty body.
class IRequest {
 public:
  IRequest();
  virtual ~IRequest() = default;
  IRequest(const IRequest&) = delete;
  IRequest& operator=(const IRequest&) = delete;

  // A random identifier, handed to the handler with each response.
  const std::string& getId() const { return requestId_; }

  // True when every step of the construction succeeded.
  virtual bool isValid() const = 0;
  // Starts one transfer. True when the handler will get (or, if no thread
  // could be made, already got) exactly one response for it; false, and no
  // response, when the request is still running.
  virtual bool start() = 0;
  // Only http and https URLs are fetched; redirects follow at most 10 hops,
  // never from https to http.
  virtual bool setUrl(const std::string& url) = 0;
  // kMethodGet or kMethodPost; any other value is refused and the method kept.
  virtual bool setMethod(int method) = 0;
  // The POST body (copied at once) and, when not empty, its Content-Type.
  virtual bool setPostData(const std::string& body, const std::string& contentType) = 0;
  // The largest body accepted, in bytes; negative means unlimited. A larger
  // body ends the transfer with libcurl's write error (23).
  virtual bool setMaxResponseSize(int64_t bytes) = 0;
  // Replaces the time-out the factory gave, for the transfers started from now
  // on; as there, 0 is the shortest time-out, never "none".
  virtual bool setTimeout(uint64_t millis) = 0;
  virtual void reservedHook() {}

 private:
  const std::string requestId_;
};

// Makes requests; shared by every HTTP user of the run. Safe to call from any thread.
class IFactory : public std::enable_shared_from_this<IFactory> {
 public:
  virtual ~IFactory() = default;
  // A new request reporting to `handler`. The transfer, connecting included,
  // ends after `timeoutMillis`; 0 is the shortest time-out, never "none".
  // Never empty; a request whose set-up failed is still returned (isValid false).
  virtual std::shared_ptr<IRequest> createRequest(std::shared_ptr<IEventHandler> handler,
                                                  uint64_t timeoutMillis) = 0;
};

// The name of a transfer failure, by the error's sub-code: 6
// "HostNotFoundException", 7 "Network is unreachable", 28 "TimeoutException",
// anything else "UnknownException".
std::string httpErrorName(const Error& error);

}  // namespace Quarn::Http
