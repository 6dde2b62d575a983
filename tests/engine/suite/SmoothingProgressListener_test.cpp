// Progress smoothing: what passes through at once, and the played-out reports
// of an early-ended transfer stage, run on a held thread with a timer that
// advances a fake clock instead of sleeping.
#include "engine/suite/SmoothingProgressListener.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "engine/measure/SuiteClock.h"
#include "support/engine/SuiteHarness.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/FakeClock.h"
#include "support/platform/ManualThreadFactory.h"

namespace Quarn {
namespace {

// Plays the suite's part for the listener under test. The three stages sit at fixed indices that
// the tests rely on: 0 is latency, 1 a download of 15 s, 2 an upload of 2 s. A test picks one with
// setStage, and the smoothing code sees the change at its next query.
class FakeSource : public ISmoothingSource {
 public:
  FakeSource(std::shared_ptr<IThreadFactory> threads, std::shared_ptr<SuiteClock> clock)
      : threads_(std::move(threads)), clock_(std::move(clock)) {
    config_.addStage(Config::Latency());
    Config::Stage download(StageType::Download);
    download.testDurationSeconds = 15;
    config_.addStage(download);
    Config::Stage upload(StageType::Upload);
    upload.testDurationSeconds = 2;
    config_.addStage(upload);
  }

  void setStage(uint32_t index) { index_ = index; }
  Config::Suite& editConfig() { return config_; }

  // ISmoothingSource
  uint32_t currentStageIndex() override { return index_; }
  StageType currentStageType() override {
    // The index is read once, so the bounds check and the lookup use the same value even if
    // setStage runs in between. An index past the last stage gives None instead of an out-of-range
    // access.
    const uint32_t index = index_;
    return index < config_.getStages().size() ? config_.getStages()[index].type : StageType::None;
  }
  const Config::Suite& config() override { return config_; }
  std::shared_ptr<IThreadFactory> threadFactory() override { return threads_; }
  std::shared_ptr<SuiteClock> suiteClock() override { return clock_; }

 private:
  std::atomic<uint32_t> index_{0};
  Config::Suite config_;
  std::shared_ptr<IThreadFactory> threads_;
  std::shared_ptr<SuiteClock> clock_;
};

// Advances the fake clock by one interval per sleep and lets the test act then.
class SteppingTimer : public IntervalTimer {
 public:
  // The fake clock is held as a raw pointer, so whoever creates the timer must keep the clock
  // alive for as long as the timer may sleep. An empty onSleep is allowed and means that the
  // pauses just move the time.
  SteppingTimer(std::shared_ptr<SuiteClock> clock, uint64_t interval, Testing::FakeClock* fake,
                std::function<void(int)> onSleep)
      : IntervalTimer(std::move(clock), interval), fake_(fake), onSleep_(std::move(onSleep)) {}
  uint64_t sleep() override {
    // Time moves before the hook runs, so a hook sees the clock as it stands at the end of the
    // pause. The hook gets the number of the pause, counted from 1.
    fake_->advance(interval());
    if (onSleep_) onSleep_(++sleeps_);
    return interval();
  }

 private:
  Testing::FakeClock* fake_;
  std::function<void(int)> onSleep_;
  int sleeps_ = 0;
};

// Keeps what reaches the wrapped listener, in order of arrival. Progress and completion share one
// list with a flag to tell them apart, so a test can check that the completion comes last.
class Recorder : public IProgressListenerBase {
 public:
  struct Report {
    bool completion;
    Reading reading;
  };
  void onProgress(const std::shared_ptr<Suite>&, const Reading& reading) override {
    std::lock_guard<std::mutex> guard(mutex_);
    reports_.push_back({false, reading});
  }
  void onStageCompleted(const std::shared_ptr<Suite>&, const Reading& reading) override {
    std::lock_guard<std::mutex> guard(mutex_);
    reports_.push_back({true, reading});
  }
  void onStageFailed(const std::shared_ptr<Suite>&, const Error& error) override {
    std::lock_guard<std::mutex> guard(mutex_);
    failures_.push_back(error.message());
  }
  void onNetworkInfo(const std::shared_ptr<Suite>&, const std::string& remote,
                     const NetworkInfo&) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // Network reports go into the same list as failures, with a prefix to tell them apart. One
    // comparison in the pass-through test then covers both the content and the order.
    failures_.push_back("network " + remote);
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Returns a copy made under the lock, so the caller can index and iterate it without holding
    // the mutex.
    return reports_;
  }
  std::vector<std::string> others() {
    std::lock_guard<std::mutex> guard(mutex_);
    return failures_;
  }

 private:
  std::mutex mutex_;
  std::vector<Report> reports_;        // guarded by mutex_
  std::vector<std::string> failures_;  // guarded by mutex_
};

class SmoothingProgressListenerTest : public ::testing::Test {
 protected:
  std::shared_ptr<SmoothingProgressListener> make(int64_t maxDuration,
                                                  std::function<void(int)> onSleep = nullptr) {
    // The source callback ignores its suite argument, which is why the tests can pass nullptr as
    // the suite. The recorder is handed over as it is at this moment: a test that replaces
    // recorder_ must do so before calling make. Both lambdas capture the fixture, so the listener
    // must not be used after it is gone.
    return std::make_shared<SmoothingProgressListener>(
        recorder_, maxDuration, 0.05, [this](const std::shared_ptr<Suite>&) { return source_; },
        [this, onSleep](std::shared_ptr<SuiteClock> clock, uint64_t interval) {
          // Noting the interval for each timer made lets a test check both how many timers were
          // asked for and how long their pauses are.
          intervals_.push_back(interval);
          return std::make_unique<SteppingTimer>(std::move(clock), interval, fake_.get(), onSleep);
        });
  }

  static Reading transferReading(StageType type, double progress, int64_t bandwidth) {
    Reading reading;
    reading.stageType = type;
    reading.progress = progress;
    reading.bandwidth = bandwidth;
    // A fixed byte count, so that the played-out reports can be checked for carrying the stage's
    // bytes on unchanged.
    reading.bytes = 123456;
    return reading;
  }

  // The clock and the thread factory must stay declared above source_, whose initialiser uses
  // both: members are initialised in declaration order. The monotonic time starts at 1000000, the
  // base of the elapsed-time check in the play-out test.
  std::shared_ptr<Testing::FakeClock> fake_ = std::make_shared<Testing::FakeClock>(0, 1000000);
  std::shared_ptr<Testing::ManualThreadFactory> threads_ =
      std::make_shared<Testing::ManualThreadFactory>();
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>(
      threads_, std::make_shared<SuiteClock>(SuiteClock::kMonotonic, fake_));
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::vector<uint64_t> intervals_;
};

TEST_F(SmoothingProgressListenerTest, FinishedStagesPassThroughAtOnce) {
  auto listener = make(1000000);
  // Pairs of stage index and progress. Progress of 1.0 or more counts as finished whatever the
  // stage type, and 1.5 shows that a value above the end is neither smoothed nor cut down to 1.0.
  const std::pair<uint32_t, double> cases[] = {{0, 1.0}, {1, 1.0}, {2, 1.0}, {1, 1.5}};
  for (const auto& c : cases) {
    source_->setStage(c.first);
    listener->onStageCompleted(nullptr, transferReading(source_->currentStageType(), c.second, 7));
  }
  const auto reports = recorder_->reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[3].reading.progress, 1.5);  // unchanged
  // No thread was created, so the reports were delivered within the onStageCompleted call itself.
  EXPECT_EQ(threads_->createdCount(), 0u);
}

TEST_F(SmoothingProgressListenerTest, EarlyLatencyCompletionIsLoggedAndPassedOn) {
  Testing::ScopedCaptureLogger logger;
  auto listener = make(1000000);
  source_->setStage(0);
  Reading latency = transferReading(StageType::Latency, 0.8, 0);
  latency.latency = 4321;
  listener->onStageCompleted(nullptr, latency);
  ASSERT_EQ(recorder_->reports().size(), 1u);
  EXPECT_EQ(recorder_->reports()[0].reading.progress, 0.8);
  EXPECT_EQ(recorder_->reports()[0].reading.latency, 4321);
  // The message names the stage index, 0, and in brackets the number of its type, 2. The reading
  // goes on with its progress of 0.8, not raised to 1.0.
  EXPECT_TRUE(logger->contains("Stage 0 (2) completed at 0.800, but doesn't support smoothing."));
  EXPECT_EQ(threads_->createdCount(), 0u);
}

TEST_F(SmoothingProgressListenerTest, EarlyDownloadIsPlayedOutToTheEnd) {
  Testing::ScopedCaptureLogger logger;
  auto listener = make(1000000);
  source_->setStage(1);  // 15 s download, 60 reports per second
  const int64_t speed = 12500000;
  // At 0.9 of 15 s there are 1.5 s left, more than the cap of 1000000 microseconds, so the cap
  // decides: 1 s at 60 reports per second makes 60 updates.
  listener->onStageCompleted(nullptr, transferReading(StageType::Download, 0.9, speed));
  EXPECT_TRUE(recorder_->reports().empty());  // held back until the thread runs
  ASSERT_EQ(threads_->runAll(), 1);

  EXPECT_TRUE(logger->contains(
      "Smoothing graph for test with 0.900 progress, with duration of 1000 ms in 60 updates"));
  // One timer was made, and its interval is 1000000 / 60 cut to a whole number, 16666
  // microseconds.
  EXPECT_EQ(intervals_, std::vector<uint64_t>{16666});
  // A pause comes before each of the 59 progress reports, and the completion follows the last of
  // them without another one. The clock therefore moves by 59 * 16666 = 983294 microseconds, a
  // little less than the full second.
  EXPECT_EQ(fake_->monotonicNow(), 1000000u + 59u * 16666u);  // 59 pauses
  const auto reports = recorder_->reports();
  ASSERT_EQ(reports.size(), 60u);
  bool wobbled = false;
  for (int k = 1; k <= 59; ++k) {
    const Reading& reading = reports[k - 1].reading;
    EXPECT_FALSE(reports[k - 1].completion);
    // The missing 0.1 is spread over 60 equal steps of 1/600 each. Report 30 is at 0.95 and report
    // 59 at about 0.9983, which leaves the last step to the completion.
    EXPECT_NEAR(reading.progress, 0.9 + k / 600.0, 1e-9) << k;
    // The bandwidth may wander by 0.05 percent of the real speed, here 12500000 * 5 / 10000 = 6250
    // either way. The last argument in make, 0.05, is thus a percentage and not a fraction.
    EXPECT_LE(std::abs(reading.bandwidth - speed), speed * 5 / 10000) << k;
    EXPECT_EQ(reading.bytes, 123456u);
    // A single draw may land on the exact speed, so the test asks for a difference in at least one
    // report rather than in each.
    wobbled = wobbled || reading.bandwidth != speed;
  }
  EXPECT_TRUE(wobbled);
  EXPECT_TRUE(reports[59].completion);
  EXPECT_EQ(reports[59].reading.progress, 1.0);
  EXPECT_EQ(reports[59].reading.bandwidth, speed);
}

TEST_F(SmoothingProgressListenerTest, UpdateCountEdges) {
  struct Case {
    const char* what;
    int64_t maxDuration;
    uint8_t rate;
    uint32_t stage;
    double progress;
    size_t progressReports;
  };
  // The updates are the smoothing time multiplied by the rate, and the last update is the
  // completion. Upload at 0.75 of 2 s has 0.5 s left, below the cap of 1 s; at 10 per second that
  // gives 5 updates, so 4 progress reports. A cap of 200000 microseconds at the same rate gives 2
  // updates and 1 progress report.
  const Case cases[] = {
      {"no smoothing time", 0, 60, 1, 0.5, 0},
      {"one update completes without a pause", 1000000, 1, 1, 0.5, 0},
      {"the stage's own duration is shorter than the cap", 1000000, 10, 2, 0.75, 4},
      {"two updates", 200000, 10, 1, 0.5, 1},
  };
  for (const Case& c : cases) {
    recorder_ = std::make_shared<Recorder>();
    source_->editConfig().setProgressUpdateRate(c.rate);
    source_->setStage(c.stage);
    // The fake clock runs on from case to case, so the pauses are measured from here and not from
    // its starting value.
    const uint64_t before = fake_->monotonicNow();
    auto listener = make(c.maxDuration);
    listener->onStageCompleted(
        nullptr,
        transferReading(c.stage == 1 ? StageType::Download : StageType::Upload, c.progress, 800));
    // Even with no updates to play, the completion is delivered from a smoothing thread, so one
    // thread is expected in each case.
    ASSERT_EQ(threads_->runAll(), 1) << c.what;
    const auto reports = recorder_->reports();
    ASSERT_EQ(reports.size(), c.progressReports + 1) << c.what;
    EXPECT_EQ(fake_->monotonicNow() - before,
              c.progressReports * source_->config().getProgressIntervalMicros())
        << c.what;
    EXPECT_TRUE(reports.back().completion) << c.what;
    EXPECT_EQ(reports.back().reading.progress, 1.0) << c.what;
    EXPECT_EQ(reports.back().reading.bandwidth, 800) << c.what;
  }
}

TEST_F(SmoothingProgressListenerTest, AnotherStageStopsTheSmoothingSilently) {
  auto listener = make(1000000, [this](int sleeps) {
    // The stage changes during the third pause. The listener checks the stage after a pause and
    // before reporting, so reports 1 and 2 are out and neither a third one nor a completion for
    // the old stage follows.
    if (sleeps == 3) source_->setStage(2);
  });
  source_->setStage(1);
  listener->onStageCompleted(nullptr, transferReading(StageType::Download, 0.9, 1000));
  ASSERT_EQ(threads_->runAll(), 1);
  const auto reports = recorder_->reports();
  ASSERT_EQ(reports.size(), 2u);  // the third pause saw the change
  EXPECT_FALSE(reports[0].completion);
  EXPECT_FALSE(reports[1].completion);
}

TEST_F(SmoothingProgressListenerTest, ThreadThatCannotStartPassesTheCompletionOn) {
  Testing::ScopedCaptureLogger logger;
  auto listener = make(1000000);
  source_->setStage(1);
  // When no thread can be had, the completion must still arrive or the run would hang at this
  // stage. It is delivered from the calling thread with its own progress of 0.9, since nothing was
  // played out.
  threads_->failNextThreads(1);
  listener->onStageCompleted(nullptr, transferReading(StageType::Download, 0.9, 1000));
  const auto reports = recorder_->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].completion);
  EXPECT_EQ(reports[0].reading.progress, 0.9);
  EXPECT_TRUE(logger->contains("Progress smoothing could not start a thread."));
}

TEST_F(SmoothingProgressListenerTest, OtherReportsPassThroughAndNoListenerMeansNothing) {
  auto listener = make(1000000);
  listener->onProgress(nullptr, transferReading(StageType::Download, 0.25, 5));
  listener->onStageFailed(nullptr, Error(3, 0, "boom"));
  listener->onNetworkInfo(nullptr, "127.0.0.1", NetworkInfo());
  ASSERT_EQ(recorder_->reports().size(), 1u);
  EXPECT_EQ(recorder_->reports()[0].reading.progress, 0.25);
  EXPECT_EQ(recorder_->others(), (std::vector<std::string>{"boom", "network 127.0.0.1"}));

  SmoothingProgressListener empty(nullptr, 1000000, 0.05,
                                  [this](const std::shared_ptr<Suite>&) { return source_; });
  // Download at 0.5 would be smoothed if there were a listener to report to. With none, not even a
  // thread is started.
  source_->setStage(1);
  empty.onProgress(nullptr, Reading());
  empty.onStageCompleted(nullptr, transferReading(StageType::Download, 0.5, 5));
  empty.onStageFailed(nullptr, Error());
  EXPECT_EQ(threads_->createdCount(), 0u);
}

TEST(SmoothingSuiteTest, RealSuiteSmoothsItsEarlyDownloadOnItsOwnThreads) {
  Testing::ScopedCaptureLogger logger;
  Testing::SuiteHarness h;
  h.config.setStages({Testing::SuiteHarness::stage(StageType::Download, 1, 15)});
  // The connection ends before any time has passed: progress 0.
  h.stages->setScript(StageType::Download, [](Testing::ScriptedStage& s) { s.complete(); });
  auto recorder = std::make_shared<Recorder>();
  // No smoothing time: the completion comes from the smoothing thread at once.
  h.suite()->setProgressListener(std::make_shared<SmoothingProgressListener>(recorder, 0, 0.05));
  h.suite()->startNextStage();
  // The harness holds its threads back until this call, which runs the stage and then the
  // smoothing thread that the stage's end starts.
  h.runAll();

  EXPECT_TRUE(
      logger->contains("Smoothing graph for test with 0.000 progress, with duration of 0 "
                       "ms in 0 updates"));
  const auto reports = recorder->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].completion);
  // The stage ended at progress 0, yet the smoothed completion reports 1.0, just as it does after
  // a full play-out.
  EXPECT_EQ(reports[0].reading.progress, 1.0);
  EXPECT_EQ(reports[0].reading.stageType, StageType::Download);
}

}  // namespace
}  // namespace Quarn
