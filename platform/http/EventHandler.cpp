/*
 * Passes a response from the delivering thread to the waiting one.
 */
#include "platform/http/EventHandler.h"

namespace Quarn::Http {

EventHandler::EventHandler(IThreadFactory& threads)
    : semaphore_(threads.createSemaphore(0)), lock_(threads.createLock()) {}

void EventHandler::onResponse(const std::string&, const std::shared_ptr<IResponse>& response) {
  {
    ScopedLock guard(lock_);
    response_ = response;
  }
  // Posting comes after the store, so a woken waiter finds the response, and outside the lock, so
  // it need not wait for it.
  semaphore_->post();
}

std::shared_ptr<IResponse> EventHandler::waitForResponse() {
  semaphore_->wait();
  ScopedLock guard(lock_);
  return response_;
}

}  // namespace Quarn::Http
