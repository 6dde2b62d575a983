/*
 * Plays the stage for the listener of one selection candidate by calling its callbacks directly,
 * with null for the stage, and then reads the result back. Version, network and ping callbacks
 * fill the details until the first completion or failure. That end settles the outcome, gives the
 * candidate's permit back and lets waitDone() return; later callbacks change nothing. Readings
 * carry microseconds, whereas the details hold milliseconds.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "engine/selection/ServerSelection.h"
#include "support/platform/ManualThreadFactory.h"

namespace Quarn {
namespace {

using Listener = ServerSelection::LatencyProgressListener;

// The result of a finished stage goes into latency and jitter; a single ping, as built below, uses
// currentLatency instead.
Reading latencyReading(int64_t latencyMicros, int64_t jitterMicros) {
  Reading reading;
  reading.stageType = StageType::Latency;
  reading.latency = latencyMicros;
  reading.jitter = jitterMicros;
  reading.progress = 1.0;
  return reading;
}

Reading ping(int64_t currentMicros) {
  Reading reading;
  reading.stageType = StageType::Latency;
  reading.currentLatency = currentMicros;
  return reading;
}

class LatencyProgressListenerTest : public ::testing::Test {
 protected:
  // All listeners made within one test share permits_, so their ends add up on the same semaphore.
  std::shared_ptr<Listener> make(int32_t sponsorAdjustment = 0) {
    Config::Server server;
    server.id = 42;
    server.sponsorAdjustment = sponsorAdjustment;
    return std::make_shared<Listener>(threads_, permits_, server);
  }

  // Has to stay declared before permits_, whose initialiser calls it.
  Testing::ManualThreadFactory threads_;
  // The permit of the candidate has been taken before its listener is made.
  std::shared_ptr<ISemaphore> permits_ = threads_.createSemaphore(0);
};

TEST_F(LatencyProgressListenerTest, CompletionAddsTheSponsorAdjustmentToTheLatencyOnly) {
  auto listener = make(5);
  listener->onStageCompleted(nullptr, latencyReading(20000, 1500));
  // Only called after an end has been reported: the test has a single thread, so nothing could
  // release the wait later.
  listener->waitDone();
  EXPECT_TRUE(listener->succeeded());
  const PingDetails details = listener->getDetails();
  EXPECT_TRUE(details.success);
  // 20000 microseconds are 20 ms, plus the adjustment of 5. The jitter is converted alike, 1500 to
  // 1.5, but gets no adjustment.
  EXPECT_DOUBLE_EQ(details.latency, 25.0);
  EXPECT_DOUBLE_EQ(details.jitter, 1.5);
  // The reading keeps the measured value: that is what onHostCompleted reports.
  EXPECT_EQ(listener->getReading().latency, 20000);
  EXPECT_EQ(details.error.code(), kErrorNone);
}

TEST_F(LatencyProgressListenerTest, CollectsPingsNetworkInfoAndVersionWhileRunning) {
  auto listener = make();
  listener->onServerVersion(nullptr, 2, 11, 3, "b7");
  listener->onNetworkInfo(nullptr, "192.0.2.10",
                          NetworkInfo(InterfaceInfo{"10.0.0.5", "eth0", "AA"}, "198.51.100.7"));
  listener->onProgress(nullptr, ping(1250));
  listener->onProgress(nullptr, ping(980));
  listener->onStageCompleted(nullptr, latencyReading(980, 270));
  // Nothing after the end changes the details.
  listener->onProgress(nullptr, ping(5000));
  listener->onServerVersion(nullptr, 9, 9, 9, "late");
  listener->onNetworkInfo(nullptr, "203.0.113.1", NetworkInfo());

  const PingDetails details = listener->getDetails();
  // 1250 and 980 microseconds in order of arrival; the 5000 sent after completion is missing.
  EXPECT_EQ(details.pings, (std::vector<double>{1.25, 0.98}));
  EXPECT_EQ(details.remoteIp, "192.0.2.10");
  EXPECT_EQ(details.networkInfo.getDeviceAddress(), "10.0.0.5");
  EXPECT_EQ(details.networkInfo.getExternalAddress(), "198.51.100.7");
  EXPECT_EQ(details.major, 2u);
  EXPECT_EQ(details.minor, 11u);
  EXPECT_EQ(details.patch, 3u);
  EXPECT_EQ(details.build, "b7");
  EXPECT_EQ(details.server.id, 42);
}

// However many ends a candidate reports, its permit and its done go up exactly
// once, so the selection's semaphores stay balanced.
TEST_F(LatencyProgressListenerTest, TheFirstEndCountsAndPostsEachSemaphoreOnce) {
  struct Case {
    const char* name;
    std::function<void(Listener&)> ends;
    bool succeeded;
  };
  const Error refused(kErrorSocket, 111, "Connection refused");
  // Each case reports two or three ends, through the stage callbacks as well as fail(), and
  // `succeeded` follows the first of them.
  const std::vector<Case> cases = {
      {"FailedThenCompleted",
       [&](Listener& l) {
         l.onStageFailed(nullptr, refused);
         l.onStageCompleted(nullptr, latencyReading(1000, 0));
       },
       false},
      {"CompletedThenFailed",
       [&](Listener& l) {
         l.onStageCompleted(nullptr, latencyReading(1000, 0));
         l.onStageFailed(nullptr, refused);
         l.fail(refused);
       },
       true},
      {"FailedTwice",
       [&](Listener& l) {
         l.fail(refused);
         l.onStageFailed(nullptr, Error(kErrorProtocol, "other"));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = make();
    c.ends(*listener);
    EXPECT_TRUE(listener->hasEnded());
    // The semaphore starts at 0, so 1 means a single post; a second end that posted again would
    // show as 2.
    EXPECT_EQ(permits_->value(), 1);
    // Takes the permit back, so that the next case starts from 0 again.
    permits_->wait();
    listener->waitDone();
    EXPECT_EQ(listener->succeeded(), c.succeeded);
    const PingDetails details = listener->getDetails();
    if (c.succeeded) {
      EXPECT_DOUBLE_EQ(details.latency, 1.0);
      EXPECT_FALSE(details.error.isError());
    } else {
      // The first error is kept: in FailedTwice the later "other" must not replace it.
      EXPECT_EQ(details.error, refused);
      // Also holds when a completion with 1000 microseconds arrives after the failure: its latency
      // must not reach the details.
      EXPECT_DOUBLE_EQ(details.latency, 0.0);
    }
  }
}

}  // namespace
}  // namespace Quarn
