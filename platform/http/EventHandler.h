// The standard response handler: the caller blocks on it until the response arrives.
#pragma once

#include <memory>
#include <string>

#include "platform/Threading.h"
#include "platform/http/Request.h"

namespace Quarn::Http {

class EventHandler : public IEventHandler {
 public:
  // The lock and the semaphore come from `threads`.
  explicit EventHandler(IThreadFactory& threads);

  // IEventHandler
  // Keeps the response, then wakes one waiter.
  void onResponse(const std::string& requestId,
                  const std::shared_ptr<IResponse>& response) override;

  // Blocks until a response arrives that no earlier wait took, then returns
  // the latest one. No time-out of its own: a started request always reports,
  // and its transfer time-out bounds the wait.
  std::shared_ptr<IResponse> waitForResponse();

 private:
  std::shared_ptr<ISemaphore> semaphore_;
  std::shared_ptr<ILock> lock_;
  std::shared_ptr<IResponse> response_;  // guarded by lock_
};

}  // namespace Quarn::Http
