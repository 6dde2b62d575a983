// The result upload against the fake request factory: the summary lines, the
// check value, both body formats compared with expected texts, the request it
// makes, and what each kind of reply leads to.
#include "cli/upload/ResultSaver.h"

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>

#include "support/cli/ResultUploadFixture.h"
#include "support/platform/CaptureLogger.h"
#include "support/platform/FakeHttp.h"
#include "support/platform/ManualThreadFactory.h"
#include "tachymark/BuildSettings.h"

namespace Quarn::Tachymark {
namespace {

using Testing::FakeRequestFactory;
using Testing::FakeResponse;
using Testing::SavedResultListener;

// Passed to the body builders directly, so their expected texts do not depend on computeHash.
const char* const kHash = "0123456789abcdef0123456789abcdef";

// A request whose steps succeed up to the one that refuses; it never reports.
class RefusingRequest : public Http::IRequest {
 public:
  // The order is the one in which post takes the steps.
  // RequestThatCannotBeBuiltOrStartedIsNotWaitedFor casts 0 to 3 to this type and derives the
  // expected number of calls from it, so a reordering here breaks that test.
  enum Step { kMethod, kPostData, kUrl, kStart };
  explicit RefusingRequest(Step refusing) : refusing_(refusing) {}

  // The request claims to be valid, so that a failure can come just from the step under test.
  bool isValid() const override { return true; }
  bool start() override { return step(kStart); }
  bool setUrl(const std::string&) override { return step(kUrl); }
  bool setMethod(int) override { return step(kMethod); }
  bool setPostData(const std::string&, const std::string&) override { return step(kPostData); }
  // The size limit and the time-out succeed and are not counted, so post may set them at any point
  // without changing the expected calls.
  bool setMaxResponseSize(int64_t) override { return true; }
  bool setTimeout(uint64_t) override { return true; }

  int calls = 0;  // steps taken, the refused one included

 private:
  // Counts before it compares, so the refused step is included: refusing kUrl, which is 2, leaves
  // calls at 3 if nothing runs after it.
  bool step(Step step) {
    ++calls;
    return step != refusing_;
  }
  const Step refusing_;
};

// Hands out one and the same request and drops the event handler. No response can therefore
// arrive, and a caller that waited for one would hang.
class RefusingFactory : public Http::IFactory {
 public:
  explicit RefusingFactory(RefusingRequest::Step refusing)
      : request(std::make_shared<RefusingRequest>(refusing)) {}
  std::shared_ptr<Http::IRequest> createRequest(std::shared_ptr<Http::IEventHandler>,
                                                uint64_t) override {
    return request;
  }
  // Public so that the test can read the number of calls after post has returned.
  const std::shared_ptr<RefusingRequest> request;
};

// Holds a typical run, a fixed environment and fakes for HTTP, listener and log. Tests change
// these members first and then call saver(), which puts them together.
class ResultSaverTest : public ::testing::Test {
 protected:
  ResultSaverTest() {
    result_ = Testing::typicalTestResult();
    // Has to follow the assignment of the whole result above, which would otherwise overwrite the
    // statistics.
    result_.suiteStats = Testing::typicalSuiteStats(threads_);
    appConfig_ = Testing::typicalAppConfiguration("https://results.test/api/save");
  }

  // Makes a new saver on each call from the members as they are at that moment, so a test may
  // change the environment or the listener beforehand. The configuration is passed by address and
  // lives as long as the fixture.
  ResultSaver saver() { return ResultSaver(&appConfig_, factory_, listener_, environment_); }

  std::shared_ptr<Testing::ManualThreadFactory> threads_ =
      std::make_shared<Testing::ManualThreadFactory>();
  std::shared_ptr<FakeRequestFactory> factory_ = std::make_shared<FakeRequestFactory>();
  std::shared_ptr<SavedResultListener> listener_ = std::make_shared<SavedResultListener>();
  ResultSaver::Environment environment_ = Testing::fixedResultEnvironment();
  AppConfiguration appConfig_;
  Result::TestResult result_;
  Testing::ScopedCaptureLogger log_;
};

// Compares the complete list, so an additional line, a missing one or a changed order fails as
// well. The speeds are in kbps: 125000000 bytes in 10 seconds are 12500000 bytes per second, or
// 100000 kbps.
TEST_F(ResultSaverTest, FinalResultLines) {
  saver().logFinalResult(result_);
  std::vector<std::string> messages;
  for (const auto& line : log_->lines()) {
    EXPECT_EQ(line.level, LogInfo) << line.message;
    messages.push_back(line.message);
  }
  const std::vector<std::string> expected = {
      // printf rounds the half to even.
      "final result - serverid: 4711 ping: 12 download: 100000 upload: 50000",
      "latency 12ms jitter: 0.75ms packet loss 1.50%",
      "total download bytes: 125000000",
      "total download stage duration: 10000.000000 ms",
      "total upload bytes: 62500000",
      "total upload stage duration: 10000.000000 ms",
  };
  EXPECT_EQ(messages, expected);
}

TEST_F(ResultSaverTest, FinalResultOfServerMeasuredUploadUsesTheServerRecord) {
  // Method 2 makes the server's record count for the upload, so both the speed and the byte total
  // have to change from the client's 50000 and 62500000.
  result_.uploadMeasureMethod = 2;
  saver().logFinalResult(result_);
  EXPECT_TRUE(log_->contains("upload: 48000"));
  EXPECT_TRUE(log_->contains("total upload bytes: 54000000"));
}

TEST_F(ResultSaverTest, HashIsMd5OfTheSpeedsAndSuffix) {
  struct Case {
    int64_t uploadClientSpeed;
    int64_t uploadServerSpeed;
    uint32_t method;
    int64_t downloadSpeed;
    const char* digest;  // of "<upload kbps>-<download kbps>abcd"
  };
  // Speeds are stored in bytes per second and hashed in kbps: 6250000 * 8 / 1000 is 50000 and
  // 12500000 gives 100000, so the second row hashes "50000-100000abcd". The last two rows differ
  // in the method alone, which shows that it selects the upload speed.
  const Case cases[] = {
      {0, 0, 1, 0, "bec77c7d7eb5db2862a23d360d32a38d"},                     // "0-0abcd"
      {6250000, 6000000, 1, 12500000, "57ffefc69e95ac7a1450631e106c05fa"},  // client's 50000
      {6250000, 6000000, 2, 12500000, "0f5d26b1d26bde8ebbd365c108c95488"},  // server's 48000
  };
  for (const Case& c : cases) {
    result_.uploadClient.speed = c.uploadClientSpeed;
    result_.uploadServer.speed = c.uploadServerSpeed;
    result_.uploadMeasureMethod = c.method;
    result_.download.speed = c.downloadSpeed;
    EXPECT_EQ(ResultSaver::computeHash(result_, "abcd"), c.digest) << c.digest;
  }
  // The suffix has the same length as the "abcd" of the table. The next check ties the default
  // argument to the build's setting, without writing that setting's digest here.
  EXPECT_EQ(std::string(BuildSettings::kResultHashSuffix).size(), 4u);
  EXPECT_EQ(ResultSaver::computeHash(result_),
            ResultSaver::computeHash(result_, BuildSettings::kResultHashSuffix));
}

TEST_F(ResultSaverTest, FormBodyOfATypicalRun) {
  EXPECT_EQ(saver().buildForm(result_, kHash), Testing::expectedTypicalForm(kHash));
}

TEST_F(ResultSaverTest, FormFieldsThatDependOnTheRun) {
  struct Case {
    const char* name;
    // Edits copies of the fixture's result and environment; the lists then name the pieces of text
    // the form must and must not contain.
    std::function<void(Result::TestResult&, ResultSaver::Environment&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Captured by reference in the first case, so it has to outlive the table.
  auto unameFails = [](std::string&, std::string&, std::string&, std::string&) { return false; };
  // The three cases on the server record show that a zero in duration, bytes or speed is enough by
  // itself to drop its fields. The absent text "&uploadServer" has no equals sign, so it covers
  // each field whose name starts that way.
  const Case cases[] = {
      {"uname fails",
       [&](Result::TestResult&, ResultSaver::Environment& e) { e.unameFields = unameFails; },
       {"&customer=acme%20%26%20co&download="},
       {"&model=", "&os=", "&release=", "&deviceVersion="}},
      {"server record without duration",
       [](Result::TestResult& r, ResultSaver::Environment&) { r.uploadServer.duration = 0; },
       {"&upload=50000&"},
       {"&uploadServer"}},
      {"server record without bytes",
       [](Result::TestResult& r, ResultSaver::Environment&) { r.uploadServer.bytes = 0; },
       {},
       {"&uploadServer"}},
      {"server record without speed",
       [](Result::TestResult& r, ResultSaver::Environment&) { r.uploadServer.speed = 0; },
       {},
       {"&uploadServer"}},
      {"server measures the upload",
       [](Result::TestResult& r, ResultSaver::Environment&) { r.uploadMeasureMethod = 2; },
       // "upload" stays the client's figure whatever the method.
       {"&upload=50000&", "&uploadMethod=server&", "&uploadServer=48000&"},
       {}},
      {"no packet-loss measurement",
       [](Result::TestResult& r, ResultSaver::Environment&) { r.packetLoss = {}; },
       {"&plossRecv=-1&plossSent=-1&"},
       {}},
      {"unattended run",
       [](Result::TestResult&, ResultSaver::Environment& e) {
         // The form's initiation field follows this callback and turns to "background" when it
         // returns false.
         e.isInteractive = [] { return false; };
       },
       {"&initiation=background&"},
       {}},
      {"doubles with 17 significant digits",
       [](Result::TestResult& r, ResultSaver::Environment&) {
         // 0.1 has no exact binary form, so 17 significant digits show 0.10000000000000001, while
         // 20.0 is exact and prints as plain 20.
         r.latency.latencyMs = 0.1;
         r.latency.jitterMs = 20.0;
       },
       {"&jitter=20&", "&ping=0.10000000000000001&"},
       {}},
      {"no MAC address",
       [](Result::TestResult& r, ResultSaver::Environment&) { r.start = {}; },
       {"&macaddr=&model="},
       {}},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case keep one case's change out of the next.
    Result::TestResult result = result_;
    ResultSaver::Environment environment = environment_;
    c.change(result, environment);
    // Built after the change, because the environment is handed over in the constructor.
    ResultSaver changed(&appConfig_, factory_, listener_, environment);
    const std::string form = changed.buildForm(result, kHash);
    // Whatever is missing from the run, the form starts with the customer field and its leading
    // ampersand.
    EXPECT_EQ(form.rfind("&customer=", 0), 0u) << c.name << ": " << form;
    for (const std::string& text : c.present) {
      EXPECT_NE(form.find(text), std::string::npos) << c.name << ": " << text << " in " << form;
    }
    for (const std::string& text : c.absent) {
      EXPECT_EQ(form.find(text), std::string::npos) << c.name << ": " << text << " in " << form;
    }
  }
}

TEST_F(ResultSaverTest, JsonDocumentOfATypicalRun) {
  EXPECT_EQ(saver().buildJsonDocument(result_, kHash),
            Testing::expectedTypicalJson(result_, kHash));
}

TEST_F(ResultSaverTest, JsonDocumentOfASparseRun) {
  // uname fails, no packet-loss test, a server record of zero duration, no
  // statistics at all, and identifiers that read as numbers.
  environment_.unameFields = [](std::string&, std::string&, std::string&, std::string&) {
    return false;
  };
  // The device id, the test guid and the hash below consist of digits alone. A writer that turned
  // numeric-looking texts into numbers would take off their quotes, and the 32-digit hash would
  // lose digits in most JSON readers.
  environment_.deviceId = [] { return std::string("1234"); };
  result_.packetLoss = {};
  result_.uploadServer.duration = 0;
  result_.suiteStats.reset();
  result_.download.samples.clear();
  result_.end = {};
  appConfig_.testGuid = "42";

  const std::string document =
      saver().buildJsonDocument(result_, "12345678901234567890123456789012");
  boost::property_tree::ptree tree;
  std::istringstream stream(document);
  // Proves that the sparse document is still valid JSON before single keys are looked up in it.
  ASSERT_NO_THROW(boost::property_tree::read_json(stream, tree)) << document;

  // Unlike the form, the JSON document keeps the device keys when uname fails and gives them empty
  // values. The optional lookup comes first because get throws on a missing key.
  for (const char* key : {"device.arch", "device.os", "device.version", "device.release"}) {
    ASSERT_TRUE(tree.get_optional<std::string>(key)) << key;
    EXPECT_EQ(tree.get<std::string>(key), "") << key;
  }
  // The zero duration set above removes the whole server object, just as it removes the fields
  // from the form.
  EXPECT_FALSE(tree.get_child_optional("upload.server"));
  // Searched in the text and not in the tree: a property tree stores each value as a string, so it
  // cannot tell -1 from "-1".
  EXPECT_NE(document.find("\"packetLoss\":{\"maxIdReceived\":-1,\"duplicatePackets\":-1,"
                          "\"sent\":-1,\"received\":-1,\"lost\":-1}"),
            std::string::npos)
      << document;
  // Without samples the download keeps its totals and the connection count. The duration is in
  // microseconds here, 10000000 for the 10000 ms of the log line.
  EXPECT_NE(
      document.find("\"download\":{\"client\":{\"speed\":100000,\"bytes\":125000000,"
                    "\"duration\":10000000,\"startTimestamp\":\"2024-05-01T10:00:02Z\","
                    "\"endTimestamp\":\"2024-05-01T10:00:12Z\",\"scaling\":{\"finalConns\":4}}}"),
      std::string::npos)
      << document;
  // With the statistics reset, the list of single pings is left out and not written as an empty
  // one.
  EXPECT_FALSE(tree.get_child_optional("ping.pings"));
  // An empty network record is an object, as in the output.
  EXPECT_NE(document.find("\"end\":{}"), std::string::npos) << document;
  // Texts stay strings even when they read as numbers.
  EXPECT_NE(document.find("\"guid\":\"42\""), std::string::npos) << document;
  EXPECT_NE(document.find("\"hash\":\"12345678901234567890123456789012\""), std::string::npos);
  EXPECT_NE(document.find("\"id\":\"1234\""), std::string::npos);
}

TEST_F(ResultSaverTest, UploadPostsTheFormToTheConfiguredUrl) {
  // The reply has to be queued before the upload, which waits for it.
  factory_->enqueue(std::make_shared<FakeResponse>(200, "resultid=42"));
  saver().upload(result_);
  const auto started = factory_->started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].method, Http::kMethodPost);
  EXPECT_EQ(started[0].url, "https://results.test/api/save");
  EXPECT_EQ(started[0].timeoutMillis, 30000u);
  EXPECT_EQ(started[0].maxResponseSize, 65536);  // the reply is an id and a URL
  EXPECT_EQ(started[0].contentType, "application/x-www-form-urlencoded");
  // The form can be built a second time and compared because the environment is fixed; a real
  // clock or device id could differ between the two calls.
  EXPECT_EQ(started[0].body, saver().buildForm(result_, ResultSaver::computeHash(result_)));
  // The reply has an id but no share URL, so nothing follows the blank.
  EXPECT_EQ(listener_->saved(), (std::vector<std::string>{"42 "}));
}

// The name is matched with its case, and any other value, the empty one included, falls back to
// the form.
TEST_F(ResultSaverTest, OnlyTheExactFormatNameJsonSendsJson) {
  struct Case {
    const char* format;
    const char* contentType;
    char firstByte;
  };
  const Case cases[] = {
      {"json", "application/json", '{'},
      {"form", "application/x-www-form-urlencoded", '&'},
      {"JSON", "application/x-www-form-urlencoded", '&'},
      {"", "application/x-www-form-urlencoded", '&'},
  };
  for (const Case& c : cases) {
    // A factory for each format keeps started() at one entry, so index 0 is this case's request.
    auto factory = std::make_shared<FakeRequestFactory>();
    factory->enqueue(std::make_shared<FakeResponse>(200, "resultid=1"));
    appConfig_.resultFormat = c.format;
    ResultSaver(&appConfig_, factory, listener_, environment_).upload(result_);
    const auto started = factory->started();
    ASSERT_EQ(started.size(), 1u) << c.format;
    EXPECT_EQ(started[0].contentType, c.contentType) << c.format;
    // A cheap check that the body agrees with the content type: the form begins with an ampersand,
    // the document with a brace.
    EXPECT_EQ(started[0].body.front(), c.firstByte) << c.format;
  }
}

TEST_F(ResultSaverTest, EmptyUrlUploadsNothingAndSaysNothing) {
  // An empty URL switches the upload off. save still logs the final result, so Info lines are
  // allowed, but no request may be created and no warning given.
  appConfig_.saveTestResultUrl.clear();
  saver().save(result_);
  EXPECT_EQ(factory_->createdCount(), 0u);
  for (const auto& line : log_->lines()) EXPECT_EQ(line.level, LogInfo) << line.message;
  EXPECT_TRUE(listener_->saved().empty());
}

TEST_F(ResultSaverTest, RequestThatCannotBeBuiltOrStartedIsNotWaitedFor) {
  // Each step refuses in turn; a wait after any of them would never end.
  for (int refusing = 0; refusing < 4; ++refusing) {
    auto factory = std::make_shared<RefusingFactory>(static_cast<RefusingRequest::Step>(refusing));
    // Calls post directly, so the outcome can be examined before handleReply turns it into a log
    // line.
    const SaveOutcome outcome = ResultSaver(&appConfig_, factory, listener_, environment_)
                                    .post("body", "text/plain", "https://results.test/");
    EXPECT_FALSE(outcome.success) << refusing;
    // With no response in the outcome, the caller has to go by success and error, not by a status.
    EXPECT_FALSE(outcome.response) << refusing;
    EXPECT_EQ(outcome.error.code(), kErrorHttp);
    EXPECT_EQ(outcome.error.message(),
              "INTERNAL_ERROR: Failed to construct HTTP request to ResultSaver API");
    // The steps run in order and stop at the first refusal.
    EXPECT_EQ(factory->request->calls, refusing + 1) << refusing;
  }
  // Feeds in the outcome that the loop has just checked, to show how it is logged and that no
  // result is reported as saved.
  saver().handleReply(SaveOutcome{
      false, nullptr,
      Error(kErrorHttp, "INTERNAL_ERROR: Failed to construct HTTP request to ResultSaver API")});
  EXPECT_TRUE(
      log_->contains("Failure while contacting ResultSaver API: INTERNAL_ERROR: Failed "
                     "to construct HTTP request to ResultSaver API"));
  EXPECT_TRUE(listener_->saved().empty());
}

TEST_F(ResultSaverTest, RepliesAndWhatTheyLeadTo) {
  struct Case {
    const char* name;
    std::shared_ptr<Http::IResponse> response;
    const char* saved;    // "<id> <share URL>", or empty when nothing is saved
    const char* warning;  // expected warning, or empty
  };
  // The 404 and 500 replies carry a guid in their bodies, which must be ignored because the status
  // is judged first. An empty guid counts as absent and gives way to resultid, and a guid that is
  // an object is not used as an id. Numbers such as 123 are passed on as text.
  const Case cases[] = {
      {"json guid and share URL",
       std::make_shared<FakeResponse>(200, R"({"guid":123,"save":{"shareUrl":"x"}})",
                                      "application/json"),
       "123 x", ""},
      {"form result id", std::make_shared<FakeResponse>(200, "resultid=42"), "42 ", ""},
      {"form share URL with nested key",
       std::make_shared<FakeResponse>(200, "resultid=7&save.shareUrl=https://s.test/7"),
       "7 https://s.test/7", ""},
      {"both keys: guid wins",
       std::make_shared<FakeResponse>(200, R"({"resultid":"r1","guid":"g1"})", "application/json"),
       "g1 ", ""},
      {"neither key",
       std::make_shared<FakeResponse>(200, R"({"save":{"shareUrl":"x"}})", "application/json"), "",
       "ResultSaver API didn't return a result share id."},
      {"empty body", std::make_shared<FakeResponse>(200, ""), "",
       "ResultSaver API didn't return a result share id."},
      {"empty guid falls back to the result id",
       std::make_shared<FakeResponse>(200, R"({"guid":"","resultid":9})", "application/json"), "9 ",
       ""},
      {"structured guid is no identifier",
       std::make_shared<FakeResponse>(200, R"({"guid":{"a":1}})", "application/json"), "",
       "ResultSaver API didn't return a result share id."},
      {"malformed json",
       std::make_shared<FakeResponse>(200, R"({"guid":"g1",)", "application/json"), "",
       "ResultSaver API returned a reply that is not valid JSON"},
      {"404", std::make_shared<FakeResponse>(404, "guid=1"), "", "ResultSaver API not found"},
      {"500", std::make_shared<FakeResponse>(500, "guid=1"), "",
       "ResultSaver API did not return the expected 200 OK response: 500"},
      {"time-out", FakeResponse::failure(28), "",
       "HTTP failure while contacting ResultSaver API: TimeoutException (Timeout was reached)"},
      {"connection refused", FakeResponse::failure(7), "",
       "HTTP failure while contacting ResultSaver API: Network is unreachable"},
  };
  for (const Case& c : cases) {
    auto listener = std::make_shared<SavedResultListener>();
    Testing::ScopedCaptureLogger log;
    // success is true for the time-out and the refused connection too: the request was made and
    // has a response, and it is the response that carries the failure.
    ResultSaver(&appConfig_, factory_, listener, environment_)
        .handleReply(SaveOutcome{true, c.response, Error()});
    const std::vector<std::string> expectedSaved =
        *c.saved ? std::vector<std::string>{c.saved} : std::vector<std::string>{};
    EXPECT_EQ(listener->saved(), expectedSaved) << c.name;
    bool warned = false;
    for (const auto& line : log->lines()) {
      // The empty text is excluded because it would match the start of every message.
      if (line.level == LogWarning && *c.warning && line.message.rfind(c.warning, 0) == 0) {
        warned = true;
      }
    }
    if (*c.warning) {
      EXPECT_TRUE(warned) << c.name;
    } else {
      // Successful replies must log nothing whatever, at any level; each line found is reported
      // with its text.
      for (const auto& line : log->lines()) ADD_FAILURE() << c.name << ": " << line.message;
    }
  }
}

TEST_F(ResultSaverTest, SaveWithoutOutputterStillUploads) {
  factory_->enqueue(std::make_shared<FakeResponse>(200, "resultid=42"));
  // A null listener is allowed: the result is still logged and sent, and the returned id is not
  // passed to anyone.
  ResultSaver(&appConfig_, factory_, nullptr, environment_).save(result_);
  EXPECT_EQ(factory_->started().size(), 1u);
}

}  // namespace
}  // namespace Quarn::Tachymark
