// The server named on the command line, and what automatic selection tells
// the outputter.
#include <gtest/gtest.h>

#include "cli/run/Runner.h"
#include "cli/run/ServerSelectionListener.h"
#include "support/cli/RecordingEventListener.h"

namespace Quarn::Tachymark {
namespace {

Config::Server server(int32_t id, const std::string& host, const std::string& url = "") {
  Config::Server record;
  record.id = id;
  record.host = host;
  record.url = url;
  return record;
}

TEST(RunnerServerChoiceTest, SpecifiedServerByIdOrHost) {
  const std::vector<Config::Server> servers = {
      server(7, "speed.example.test"),
      server(8, ""),  // an HTTP-only record without a host
      server(9, "Other.Example.Test"),
      server(7, "second.example.test"),
  };
  struct Case {
    const char* what;
    int32_t id;
    const char* host;
    int expectedIndex;  // -1: no match
  };
  const Case cases[] = {
      {"id", 9, "", 2},
      {"first of two with the id", 7, "", 0},
      {"id without a host never matches an empty host", 5, "", -1},
      {"host in other case", -1, "SPEED.example.TEST", 0},
      {"host of another length", -1, "speed.example.test.", -1},
      {"host prefix", -1, "speed.example", -1},
      {"mixed-case configured host", -1, "other.example.test", 2},
  };
  for (const Case& c : cases) {
    Config::Server specified;
    specified.id = c.id;
    specified.host = c.host;
    const Config::Server* match = findSpecifiedServer(servers, specified);
    if (c.expectedIndex < 0) {
      EXPECT_EQ(match, nullptr) << c.what;
    } else {
      EXPECT_EQ(match, &servers[static_cast<size_t>(c.expectedIndex)]) << c.what;
    }
  }
}

TEST(RunnerServerChoiceTest, SelectionListenerForwardsToTheOutputter) {
  auto outputter = std::make_shared<Testing::RecordingEventListener>();
  ServerSelectionListener listener(outputter);
  listener.onHostStarted(server(1, "a"));
  listener.onSelectionStarted(3);
  listener.onHostCompleted(server(1, "a"), 4567);
  listener.onHostFailed(server(2, "b"), Error(1, "refused"));

  EngineContext context(nullptr, nullptr, nullptr);
  ServerSelectionResult result;
  result.servers = {server(1, "a")};
  PingDetails details;
  details.server = server(1, "a");
  details.latency = 4.5678;  // ms, with the sponsor adjustment
  details.success = true;
  result.pingDetails = {details};
  context.setServerSelectionResult(result);
  listener.onSelectionCompleted(&context);

  EXPECT_EQ(outputter->events(),
            (std::vector<std::string>{"selectionStarted 3", "latency 1 4567", "serverFailed 2",
                                      "selectionCompleted 1 4567"}));
}

TEST(RunnerServerChoiceTest, SelectionWithoutWorkingServersEndsTheRun) {
  ServerSelectionListener listener(nullptr);
  EXPECT_EXIT(listener.onSelectionFailed(ServerSelectionResult()), ::testing::ExitedWithCode(2),
              "");
  EXPECT_EXIT(listener.onNoServers(), ::testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace Quarn::Tachymark
