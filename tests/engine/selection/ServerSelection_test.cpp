// Server selection over deterministic seams: every thread is a manual task that
// runs when the selection blocks on one of its semaphores, and each candidate's
// latency stage is a scripted stage object that reports what the test gave for
// its server.
#include "engine/selection/ServerSelection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/suite/StageFactory.h"
#include "engine/suite/Suite.h"
#include "platform/Logger.h"
#include "platform/posix/SocketFactory.h"
#include "support/engine/ScriptedStage.h"
#include "support/platform/FakeClock.h"
#include "support/platform/ManualThreadFactory.h"

namespace Quarn {
namespace {

using Testing::ManualThreadFactory;
using Testing::ScriptedStage;

// One timeline for the selection listener's calls and the engine events, so
// that tests see their order.
struct Timeline {
  // The lock is held for the append only, so entries stand in the order in which callers reached
  // this point.
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(mutex);
    entries.push_back(entry);
  }
  // Returns a copy made under the lock, so a test can iterate over it or compare it while the
  // original goes on growing.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> guard(mutex);
    return entries;
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

// Puts engine events on the shared timeline by name alone: log lines and event parameters are
// dropped, so a test can check when an event came but not what it carried. It keeps a reference,
// so the timeline must outlive it.
class EventLogger : public ILogger {
 public:
  explicit EventLogger(Timeline& timeline) : timeline_(timeline) {}
  // ILogger
  void logv(int, const char*, const std::string&, const std::string&, int, va_list) override {}
  void event(const std::string& name, const std::map<std::string, std::string>&) override {
    timeline_.add("event " + name);
  }

 private:
  Timeline& timeline_;
};

// Turns each selection callback into one line of text on the timeline, which lets a test compare
// the whole run with a list of strings. Latencies are written in microseconds, exactly as the
// callback received them.
class RecordingSelectionListener : public IServerSelectionListener {
 public:
  explicit RecordingSelectionListener(Timeline& timeline) : timeline_(timeline) {}
  // IServerSelectionListener
  void onHostStarted(const Config::Server& server) override {
    timeline_.add("host " + std::to_string(server.id));
    // The hook runs after the line has been recorded, so "host N" is on the timeline even when the
    // hook arms a failure for that same host.
    if (onStart) onStart(server);
  }
  void onHostCompleted(const Config::Server& server, int64_t latencyMicros) override {
    timeline_.add("ok " + std::to_string(server.id) + " " + std::to_string(latencyMicros));
  }
  void onHostFailed(const Config::Server& server, const Error& error) override {
    timeline_.add("failed " + std::to_string(server.id) + " " + error.message());
  }
  void onSelectionStarted(uint32_t count) override {
    timeline_.add("selecting " + std::to_string(count));
  }
  void onSelectionCompleted(EngineContext* context) override {
    // The at(0) throws on an empty list, so this callback relies on at least one selected server
    // being stored in the context before it is called.
    timeline_.add("best " + std::to_string(context->getServerSelectionResult().servers.at(0).id));
  }
  void onNoServers() override { timeline_.add("no servers"); }

  // Optional hook run at each host start. The fixture uses it to advance the clock, and the start
  // failure test replaces it to break one candidate.
  std::function<void(const Config::Server&)> onStart;

 private:
  Timeline& timeline_;
};

// What the stage of one candidate reports.
struct Outcome {
  // Only the first four members are given, so the error keeps its default from below, whose text
  // "Latency test failed" is what the tests look for.
  static Outcome failed() { return Outcome{false, 0, 0, {}}; }

  bool ok = true;
  int64_t latencyMicros = 0;
  int64_t jitterMicros = 0;
  // Single ping times, sent as progress readings before the final report. They are independent of
  // latencyMicros: nothing here derives one from the other.
  std::vector<int64_t> pingsMicros;
  Error error = Error(kErrorTestFailed, 0, "Latency test failed");
};

// Thread creation can fail, and lock creation can throw, on demand.
class SelectionThreads : public IThreadFactory {
 public:
  explicit SelectionThreads(std::shared_ptr<ManualThreadFactory> manual)
      : manual_(std::move(manual)) {}

  // IThreadFactory
  std::shared_ptr<ILock> createLock() override {
    // Counts down to the failing lock. After throwOnLock(2) the first call lowers the count to 1
    // and succeeds, the second lowers it to 0 and throws, and later calls find 0 and succeed
    // again. A count of 0 therefore means no failure is armed.
    if (lockFailureIn_ > 0 && --lockFailureIn_ == 0) throw std::runtime_error("no lock today");
    return manual_->createLock();
  }
  std::shared_ptr<IThread> createThread(ThreadEntry entry, void* argument) override {
    return manual_->createThread(entry, argument);
  }
  // Defined further down, because it needs the complete CooperativeSemaphore type.
  std::shared_ptr<ISemaphore> createSemaphore(uint32_t initialCount) override;

  // The `n`th lock made from now on throws.
  void throwOnLock(int n) { lockFailureIn_ = n; }
  // runSelection reads the first entry as the semaphore that holds the concurrency permits, so the
  // order of creation matters here.
  std::vector<std::shared_ptr<ISemaphore>> semaphores;  // every one made, in order

 private:
  const std::shared_ptr<ManualThreadFactory> manual_;
  int lockFailureIn_ = 0;
};

// Blocking on it runs waiting tasks, oldest first, until it can be taken; with
// nothing left to run it fails the test instead of hanging.
class CooperativeSemaphore : public ISemaphore {
 public:
  // The parameter is moved into manual_ and the inner semaphore is then made through the member.
  // That works because manual_ is declared before inner_; swapping the two declarations would use
  // the member before it is set.
  CooperativeSemaphore(std::shared_ptr<ManualThreadFactory> manual, uint32_t count)
      : manual_(std::move(manual)), inner_(manual_->createSemaphore(count)) {}
  // ISemaphore
  int wait() override {
    // The value is checked again after each task, since a task need not post this semaphore. The
    // inner wait is reached only with a count above zero, so on a single thread it does not block.
    while (inner_->value() == 0) {
      if (!manual_->runNext()) {
        ADD_FAILURE() << "a wait that nothing would ever end";
        // Returns without having taken a permit. The failure is already recorded, so the test
        // fails even if the caller ignores the result.
        return -1;
      }
    }
    return inner_->wait();
  }
  int post() override { return inner_->post(); }
  int value() override { return inner_->value(); }

 private:
  const std::shared_ptr<ManualThreadFactory> manual_;
  const std::shared_ptr<ISemaphore> inner_;
};

// Wraps every semaphore the engine asks for, so any wait on one drives the manual tasks, and keeps
// a reference so that its value can be read after the selection has finished.
std::shared_ptr<ISemaphore> SelectionThreads::createSemaphore(uint32_t initialCount) {
  semaphores.push_back(std::make_shared<CooperativeSemaphore>(manual_, initialCount));
  return semaphores.back();
}

// Latency stage objects that report the outcome of their suite's server, and
// count the candidates in flight: from the stage object's making to its report.
class CandidateStages : public IStageFactory {
 public:
  // IStageFactory
  std::shared_ptr<BaseStage> createStage(const std::shared_ptr<IStageHost>& suite,
                                         const StageRequest& request) override {
    const Config::Suite& config = suite->getSuiteConfig();
    const int id = config.getServer().id;
    // Keeps a copy of the configuration under the server's id, so a test can inspect it once the
    // candidate's suite is gone.
    configs[id] = config;
    // Counted when the stage object is made, not when it runs. A candidate whose task is still
    // waiting is thus in flight too, which is what the concurrency limit has to cover.
    ++inFlight;
    maxInFlight = std::max(maxInFlight, inFlight);
    // An id without a scripted outcome gets a default one here: success with a latency of 0. The
    // copy is captured by value, so later changes to the map do not reach a stage already made.
    const Outcome outcome = outcomes[id];
    return std::make_shared<ScriptedStage>(suite, request, [this, outcome](ScriptedStage& stage) {
      // Lowered before anything is reported, so that a candidate started as a consequence of the
      // report is not counted together with this one. The lambda holds a bare this pointer, so the
      // factory must outlive its stages; the fixture's stages_ member sees to that.
      --inFlight;
      for (int64_t ping : outcome.pingsMicros) {
        Reading reading;
        reading.stageType = StageType::Latency;
        reading.currentLatency = ping;
        stage.progress(reading);
      }
      // Pings scripted for a failing outcome have already been sent at this point; the version and
      // network information below are sent for a successful one only.
      if (!outcome.ok) {
        stage.fail(outcome.error);
        return;
      }
      // The version and address reported here are what a test later finds in the ping details, as
      // major 3 and remote IP 127.0.0.1. A stage without a listener skips them and still
      // completes.
      if (auto listener = stage.getProgressListener()) {
        listener->onServerVersion(nullptr, 3, 1, 4, "b1");
        listener->onNetworkInfo(nullptr, "127.0.0.1",
                                NetworkInfo(InterfaceInfo{"127.0.0.1", "lo", ""}));
      }
      Reading reading;
      reading.stageType = StageType::Latency;
      reading.latency = outcome.latencyMicros;
      reading.jitter = outcome.jitterMicros;
      reading.progress = 1.0;
      stage.complete(reading);
    });
  }

  std::map<int, Outcome> outcomes;
  std::map<int, Config::Suite> configs;  // of each candidate's suite
  int inFlight = 0;
  // High-water mark over the whole life of the factory; it is not reset between selections.
  int maxInFlight = 0;
};

class ServerSelectionTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kStart = 1700000000000000ull;  // 2023-11-14T22:13:20Z

  // The previous logger is saved before the recording one is installed. The body runs after all
  // members have been constructed, so the hook may use clock_. Each host start moves the fake
  // clock by 250000 microseconds, which gives the elapsed time a predictable value.
  ServerSelectionTest() : previousLogger_(getEngineLogger()) {
    setEngineLogger(std::make_shared<EventLogger>(timeline_));
    listener_->onStart = [this](const Config::Server&) { clock_->advance(250000); };
  }
  ~ServerSelectionTest() override {
    // Tasks left over by a failed test run here, while the members they use still exist. The old
    // logger is put back afterwards, because the recording one refers to timeline_, which goes
    // away with the fixture.
    manual_->runAll();
    setEngineLogger(previousLogger_);
  }

  // The context over the fake seams with these servers (negative ids are
  // sponsored) and selection settings.
  void configure(const std::vector<int>& ids, const std::string& settings) {
    // The port is 9000 plus the id without its sign, so 7 gives 9007 and -2 gives 9002.
    // Adjustments must be set before this call, since they are written into the JSON here; an id
    // without one gets 0.
    std::string servers;
    for (int id : ids) {
      if (!servers.empty()) servers += ",";
      servers += "{\"id\":" + std::to_string(id) +
                 ",\"host\":\"127.0.0.1:" + std::to_string(9000 + (id < 0 ? -id : id)) +
                 "\",\"sponsored\":" + (id < 0 ? "true" : "false") +
                 ",\"adjustment\":" + std::to_string(adjustments_[id]) + "}";
    }
    ASSERT_TRUE(context_.parseEngineConfig("{\"suite\":{\"testStage\":{\"serverSelection\":" +
                                           settings + "}},\"servers\":[" + servers + "]}"));
  }

  // Lists every measured candidate in result order, the failed ones included, whereas selectedIds
  // lists only the servers that were chosen.
  std::vector<int> resultIds() {
    std::vector<int> ids;
    for (const auto& entry : context_.getServerSelectionResult().pingDetails)
      ids.push_back(entry.server.id);
    return ids;
  }

  std::vector<int> selectedIds() {
    std::vector<int> ids;
    for (const auto& server : context_.getServerSelectionResult().servers) ids.push_back(server.id);
    return ids;
  }

  // Runs one selection to its end on the calling thread and then checks what must hold after any
  // outcome: the permit semaphore is back at the configured concurrency and no task is left
  // waiting. Tests that use it get both checks without asking for them.
  void runSelection() {
    ServerSelection selection(&context_, listener_, stages_);
    selection.run();
    // Every permit came back.
    ASSERT_FALSE(threads_->semaphores.empty());
    EXPECT_EQ(threads_->semaphores.front()->value(),
              context_.getSuite().getServerSelection().maxConcurrency);
    EXPECT_EQ(manual_->pendingCount(), 0u);
  }

  Timeline timeline_;
  std::shared_ptr<ILogger> previousLogger_;
  std::shared_ptr<ManualThreadFactory> manual_ = std::make_shared<ManualThreadFactory>();
  std::shared_ptr<SelectionThreads> threads_ = std::make_shared<SelectionThreads>(manual_);
  std::shared_ptr<Testing::FakeClock> clock_ =
      std::make_shared<Testing::FakeClock>(kStart, 5000000);
  // Built from threads_ and clock_, so it has to be declared after them.
  EngineContext context_{threads_, std::make_shared<SuiteClock>(SuiteClock::kMonotonic, clock_),
                         std::make_shared<SocketFactory>()};
  std::shared_ptr<RecordingSelectionListener> listener_ =
      std::make_shared<RecordingSelectionListener>(timeline_);
  std::shared_ptr<CandidateStages> stages_ = std::make_shared<CandidateStages>();
  std::map<int, int> adjustments_;
};

// With a serverCount of 3, the three ordinary servers and the one sponsored server all fit, which
// makes four candidates. The concurrency of 10 lets them all start before the first result is
// reported.
TEST_F(ServerSelectionTest, SortsTheCandidatesAndReportsInStartOrder) {
  adjustments_[-2] = 5;
  configure({1, -2, 3, 4}, "{\"serverCount\":3,\"maxConcurrency\":10}");
  stages_->outcomes[1] = Outcome::failed();
  stages_->outcomes[-2] = Outcome{true, 20000, 400, {21000, 20000}};  // 25 ms adjusted
  stages_->outcomes[3] = Outcome{true, 30000, 0, {}};
  stages_->outcomes[4] = Outcome{true, 25000, 0, {}};  // the adjusted -2 ties: list order
  runSelection();

  EXPECT_EQ(timeline_.get(),
            (std::vector<std::string>{"event serverSelectionStart", "selecting 4", "host 1",
                                      "host -2", "host 3", "host 4", "failed 1 Latency test failed",
                                      // The listener hears the measured latency.
                                      "ok -2 20000", "ok 3 30000", "ok 4 25000", "best -2",
                                      "event serverSelectionEnd"}));
  // Server 1 started first but moves to the end because it failed. The others are ordered by
  // adjusted latency: 25, 25 and 30 ms.
  EXPECT_EQ(resultIds(), (std::vector<int>{-2, 4, 3, 1}));
  EXPECT_EQ(selectedIds(), (std::vector<int>{-2, 4, 3}));

  const ServerSelectionResult& result = context_.getServerSelectionResult();
  const PingDetails& best = result.pingDetails.front();
  EXPECT_TRUE(best.success);
  // The 20000 microseconds measured plus the adjustment of 5 give 25.0 ms. The adjustment affects
  // the latency alone: the pings below stay at 21.0 and 20.0 ms.
  EXPECT_DOUBLE_EQ(best.latency, 25.0);
  EXPECT_DOUBLE_EQ(best.jitter, 0.4);
  EXPECT_EQ(best.pings, (std::vector<double>{21.0, 20.0}));
  EXPECT_EQ(best.major, 3u);
  EXPECT_EQ(best.remoteIp, "127.0.0.1");
  EXPECT_EQ(best.server.sponsorAdjustment, 5);
  const PingDetails& failed = result.pingDetails.back();
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error.message(), "Latency test failed");
  EXPECT_EQ(result.timestamp, "2023-11-14T22:13:20Z");
  EXPECT_EQ(result.elapsed, 1000);  // four starts of 250 ms each on the fake clock
}

TEST_F(ServerSelectionTest, EachCandidateRunsOneLatencyStageOfTheSelectionSettings) {
  configure({7}, "{\"serverCount\":1,\"pingCount\":6,\"latencyMethod\":\"median\"}");
  // Set on the context's own suite; the last check of the test expects the same binding in the
  // suite made for the candidate.
  context_.getSuite().setSourceBinding(SourceBinding(SourceBinding::kInterface, "eth1"));
  stages_->outcomes[7] = Outcome{true, 1000, 0, {}};
  runSelection();

  ASSERT_EQ(stages_->configs.count(7), 1u);
  const Config::Suite& config = stages_->configs[7];
  ASSERT_EQ(config.getServers().size(), 1u);
  EXPECT_EQ(config.getServer().host, "127.0.0.1");
  EXPECT_EQ(config.getServer().port, 9007);
  ASSERT_EQ(config.getStages().size(), 1u);
  const Config::Stage& stage = config.getStages().front();
  EXPECT_EQ(stage.type, StageType::Latency);
  EXPECT_EQ(stage.threadCount, 1);
  EXPECT_EQ(stage.maxBytesPerConnection, 0u);
  EXPECT_EQ(stage.pingCount, 6u);
  EXPECT_EQ(stage.method, StatisticType::Median);
  // The timeout and the duration are not in the settings string above, so these two lines pin
  // values that hold without being configured.
  EXPECT_EQ(stage.networkTimeout, 3);
  EXPECT_EQ(stage.testDurationSeconds, 15);
  EXPECT_EQ(config.getSourceBinding(), SourceBinding(SourceBinding::kInterface, "eth1"));
}

TEST_F(ServerSelectionTest, NoMoreCandidatesInFlightThanTheConcurrency) {
  configure({1, 2, 3, 4, 5}, "{\"serverCount\":5,\"maxConcurrency\":2}");
  // Latencies fall as ids rise, from 5000 for server 1 to 1000 for server 5, so the expected
  // ranking is the exact reverse of the list.
  for (int id = 1; id <= 5; ++id) stages_->outcomes[id] = Outcome{true, 1000 * (6 - id), 0, {}};
  runSelection();
  // Equality, not just an upper bound: it also fails if the selection runs the candidates one by
  // one and leaves a permit unused.
  EXPECT_EQ(stages_->maxInFlight, 2);
  EXPECT_EQ(selectedIds(), (std::vector<int>{5, 4, 3, 2, 1}));
  // The third candidate started only after the first had ended.
  const std::vector<std::string> expectedStart = {"event serverSelectionStart", "selecting 5",
                                                  "host 1", "host 2", "host 3"};
  const auto timeline = timeline_.get();
  // Compares the first five entries only; what follows them is not checked here.
  EXPECT_TRUE(std::equal(expectedStart.begin(), expectedStart.end(), timeline.begin()));
}

// Whatever keeps a candidate's test from starting, it is a failed candidate,
// the others are measured, and every permit comes back (runSelection checks).
struct StartFailure {
  const char* name;
  // Called from the host start hook, and so before the locks or the thread of that candidate are
  // made.
  std::function<void(SelectionThreads&, ManualThreadFactory&)> breakIt;
  const char* message;  // empty: the stage's own
};

// Test lists and failure messages show a case by its name.
void PrintTo(const StartFailure& c, std::ostream* out) { *out << c.name; }

class ServerSelectionStartFailureTest : public ServerSelectionTest,
                                        public ::testing::WithParamInterface<StartFailure> {};

TEST_P(ServerSelectionStartFailureTest, FailsThatCandidateOnly) {
  // With a single permit, one lost by the failing second candidate would leave nothing for the
  // third. The cooperative semaphore would then report a test failure instead of hanging.
  configure({1, 2, 3}, "{\"serverCount\":3,\"maxConcurrency\":1}");
  for (int id = 1; id <= 3; ++id) stages_->outcomes[id] = Outcome{true, 1000 * id, 0, {}};
  // Replaces the fixture's hook, so the fake clock is not advanced in this test.
  listener_->onStart = [this](const Config::Server& server) {
    if (server.id == 2) GetParam().breakIt(*threads_, *manual_);
  };
  runSelection();
  EXPECT_EQ(selectedIds(), (std::vector<int>{1, 3}));
  const auto timeline = timeline_.get();
  // Searched by prefix, since the error text differs between the cases and for one of them is not
  // fixed at all.
  const auto failed = std::find_if(timeline.begin(), timeline.end(), [](const std::string& e) {
    return e.rfind("failed 2 ", 0) == 0;
  });
  ASSERT_NE(failed, timeline.end());
  if (GetParam().message[0] != '\0') {
    EXPECT_EQ(*failed, std::string("failed 2 ") + GetParam().message);
  }
  // The details are sorted with failures last, so the second candidate is found at the back
  // although the third one started after it.
  const PingDetails& last = context_.getServerSelectionResult().pingDetails.back();
  EXPECT_EQ(last.server.id, 2);
  EXPECT_FALSE(last.success);
  EXPECT_TRUE(last.error.isError());
}

// Every case arms a one-time failure that is used up by candidate 2, so candidate 3 starts
// normally. The thread case leaves its message empty, and the test then checks only that some
// error was reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerSelectionStartFailureTest,
    ::testing::Values(
        StartFailure{"NoConnectionThread",
                     [](SelectionThreads&, ManualThreadFactory& m) { m.failNextThreads(1); }, ""},
        // The first lock made for a candidate is its listener's, the second its suite's.
        StartFailure{"NoListener",
                     [](SelectionThreads& t, ManualThreadFactory&) { t.throwOnLock(1); },
                     "The latency test could not be started: no lock today"},
        StartFailure{"NoSuite", [](SelectionThreads& t, ManualThreadFactory&) { t.throwOnLock(2); },
                     "The latency test could not be started: no lock today"}),
    [](const ::testing::TestParamInfo<StartFailure>& info) {
      // GoogleTest builds the test name from this text, so each case name must be unique and
      // consist of letters, digits and underscores.
      return std::string(info.param.name);
    });

// The fail event is logged before the listener hears of it: the runner's
// listener ends the process there.
TEST_F(ServerSelectionTest, NoWorkingCandidateStoresTheResultAndEndsWithTheFailure) {
  configure({1, 2}, "{\"serverCount\":2}");
  stages_->outcomes[1] = Outcome::failed();
  stages_->outcomes[2] = Outcome::failed();
  runSelection();
  EXPECT_EQ(timeline_.get(), (std::vector<std::string>{
                                 "event serverSelectionStart", "selecting 2", "host 1", "host 2",
                                 "failed 1 Latency test failed", "failed 2 Latency test failed",
                                 "event serverSelectionFail", "no servers"}));
  // Both candidates failed, so nothing ranks one above the other and they keep their list order.
  // Their details are stored even though no server was selected.
  EXPECT_EQ(resultIds(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(context_.getServerSelectionResult().hasServers());
}

// A count of 0 excludes both kinds, though the list has a server of each. runSelection still
// demands a first semaphore with all its permits, so the permits must be created even when there
// is nobody to measure.
TEST_F(ServerSelectionTest, NoCandidatesAtAll) {
  configure({1, -2}, "{\"serverCount\":0}");
  runSelection();
  EXPECT_EQ(timeline_.get(), (std::vector<std::string>{"event serverSelectionStart", "selecting 0",
                                                       "event serverSelectionFail", "no servers"}));
  EXPECT_TRUE(context_.getServerSelectionResult().pingDetails.empty());
}

TEST_F(ServerSelectionTest, WithoutAListenerNoEndEvent) {
  configure({1}, "{\"serverCount\":1}");
  stages_->outcomes[1] = Outcome{true, 1000, 0, {}};
  // Built directly, because runSelection passes the recording listener. The selection still
  // succeeds and its result is available both from the context and from the object itself.
  ServerSelection selection(&context_, nullptr, stages_);
  selection.run();
  EXPECT_EQ(timeline_.get(), (std::vector<std::string>{"event serverSelectionStart"}));
  EXPECT_EQ(selectedIds(), (std::vector<int>{1}));
  EXPECT_EQ(selection.getResult().servers.size(), 1u);
}

// Fills in just the two fields that the quota tests set; the rest keep their defaults.
Config::Server candidate(int id, bool sponsored) {
  Config::Server record;
  record.id = id;
  record.isSponsored = sponsored;
  return record;
}

std::vector<int> idsOf(const std::vector<Config::Server>& servers) {
  std::vector<int> ids;
  for (const auto& record : servers) ids.push_back(record.id);
  return ids;
}

// Sponsored servers get negative ids in the table below, others positive.
struct QuotaCase {
  const char* name;
  // Applies to each kind separately: 2 admits up to two sponsored and two other servers, four in
  // total. The type limits it to 255, which the last case uses.
  uint8_t serverCount;
  std::vector<int> list;
  std::vector<int> expected;
};

// Test lists and failure messages show a case by its name.
void PrintTo(const QuotaCase& c, std::ostream* out) { *out << c.name; }

class CandidateQuotaTest : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(CandidateQuotaTest, TakesTheFirstOfEachKindInListOrder) {
  const QuotaCase& c = GetParam();
  std::vector<Config::Server> servers;
  for (int id : c.list) servers.push_back(candidate(id, id < 0));
  EXPECT_EQ(idsOf(chooseCandidates(servers, c.serverCount)), c.expected);
}

// In the case with the others used up, the count of 2 is reached by 1 and 2, so 3, 4 and 6 are
// passed over. Then -5 and -7 fill the sponsored quota, and -8 is left out. With only sponsored
// servers the other quota stays open, yet -2 and -3 are still skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, CandidateQuotaTest,
    ::testing::Values(
        // The walk stops once both quotas are used: E and F are never looked at.
        QuotaCase{"MixedStopsWhenBothUsed", 2, {-1, 2, -3, 4, -5, 6}, {-1, 2, -3, 4}},
        QuotaCase{"OnlySponsored", 1, {-1, -2, -3}, {-1}},
        // An exhausted quota skips its kind while the other one still takes.
        QuotaCase{"OthersUsedSponsoredStillTaken", 2, {1, 2, 3, 4, -5, 6, -7, -8}, {1, 2, -5, -7}},
        QuotaCase{"FewerThanTheQuota", 10, {1, -2, 3}, {1, -2, 3}},
        QuotaCase{"CountZero", 0, {1, -2, 3}, {}}, QuotaCase{"EmptyList", 3, {}, {}},
        QuotaCase{"LargestCount", 255, {-1, 2}, {-1, 2}}),
    [](const ::testing::TestParamInfo<QuotaCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Quarn
