/*
 * Turns the reports of one candidate's latency suite into a PingDetails and a single end signal.
 * Completion and failure both go through end(), which lets exactly one caller win; the winner
 * records the outcome under the lock and then calls release(). The selecting thread blocks in
 * waitDone() and afterwards copies the outcome out.
 */
#include "engine/selection/ServerSelection.h"

namespace Quarn {

ServerSelection::LatencyProgressListener::LatencyProgressListener(
    IThreadFactory& threads, std::shared_ptr<ISemaphore> concurrency, const Config::Server& server)
    : done_(threads.createSemaphore(0)),
      lock_(threads.createLock()),
      concurrency_(std::move(concurrency)) {
  details_.server = server;
  // Without a semaphore nobody could wait for the candidate: it ends here, and
  // its permit (taken before it was made) goes back at once.
  if (!done_) fail(Error(kErrorSystem, "Cannot create a semaphore for the latency test"));
}

void ServerSelection::LatencyProgressListener::onProgress(const std::shared_ptr<Suite>&,
                                                          const Reading& reading) {
  ScopedLock guard(lock_);
  if (hasEnded()) return;
  // Readings count in microseconds and pings in milliseconds: 12500 is stored as 12.5.
  details_.pings.push_back(static_cast<double>(reading.currentLatency) / 1000.0);
}

void ServerSelection::LatencyProgressListener::onStageCompleted(const std::shared_ptr<Suite>&,
                                                                const Reading& reading) {
  {
    ScopedLock guard(lock_);
    // Ending while the lock is held makes a concurrent report either finish before the outcome is
    // written or see hasEnded() and drop out. Otherwise a late ping could still change the
    // details.
    if (!end()) return;
    reading_ = reading;
    // The adjustment is added after the conversion to milliseconds: 20000 with an adjustment of 5
    // gives 25.0. reading_ keeps the unadjusted 20000.
    details_.latency = static_cast<double>(reading.latency) / 1000.0 +
                       static_cast<double>(details_.server.sponsorAdjustment);
    details_.jitter = static_cast<double>(reading.jitter) / 1000.0;
    succeeded_ = true;
  }
  // Called once the guard is gone, so the thread this wakes does not run straight into a lock
  // still held here.
  release();
}

void ServerSelection::LatencyProgressListener::onStageFailed(const std::shared_ptr<Suite>&,
                                                             const Error& error) {
  fail(error);
}

void ServerSelection::LatencyProgressListener::fail(const Error& error) {
  {
    ScopedLock guard(lock_);
    // A failure that comes after a completion loses here and leaves the recorded success
    // untouched.
    if (!end()) return;
    details_.error = error;
    succeeded_ = false;
  }
  release();
}

void ServerSelection::LatencyProgressListener::onNetworkInfo(const std::shared_ptr<Suite>&,
                                                             const std::string& remoteAddress,
                                                             const NetworkInfo& networkInfo) {
  ScopedLock guard(lock_);
  if (hasEnded()) return;
  details_.networkInfo = networkInfo;
  details_.remoteIp = remoteAddress;
}

void ServerSelection::LatencyProgressListener::onServerVersion(const std::shared_ptr<Suite>&,
                                                               uint32_t major, uint32_t minor,
                                                               uint32_t patch,
                                                               const std::string& build) {
  ScopedLock guard(lock_);
  if (hasEnded()) return;
  details_.major = major;
  details_.minor = minor;
  details_.patch = patch;
  details_.build = build;
}

bool ServerSelection::LatencyProgressListener::end() {
  bool expected = false;
  // The exchange succeeds only while ended_ is still false, so of two racing callers one gets true
  // and the other false.
  return ended_.compare_exchange_strong(expected, true);
}

void ServerSelection::LatencyProgressListener::release() {
  // The permit first: the main thread may be waiting for it to start the next
  // candidate while it has not come to this one's done yet.
  if (concurrency_) concurrency_->post();
  if (done_) done_->post();
}

void ServerSelection::LatencyProgressListener::waitDone() {
  // The semaphore starts at 0 and is posted once, so one waitDone() call per candidate is what it
  // can satisfy.
  if (done_) done_->wait();
}

Reading ServerSelection::LatencyProgressListener::getReading() const {
  ScopedLock guard(lock_);
  return reading_;
}

PingDetails ServerSelection::LatencyProgressListener::getDetails() const {
  ScopedLock guard(lock_);
  PingDetails details = details_;
  // The outcome is kept in the atomic rather than in details_, so it is filled into the copy here.
  details.success = succeeded_.load();
  return details;
}

}  // namespace Quarn
