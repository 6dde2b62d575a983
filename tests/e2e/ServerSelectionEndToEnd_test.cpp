// Whole runs of the real program without a server option, inside a private
// network namespace: server selection by latency over test servers whose PING
// replies are held back by different delays.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/cli/EndToEnd.h"
#include "support/platform/Prerequisites.h"
#include "support/platform/TestServer.h"

namespace Quarn::Testing {
namespace {

// Checks which server the program picks by itself when the test servers answer PING after
// different delays. serve() starts one server per argument list and writes them all into one
// configuration; a run then has to name the fastest in its output. downloadedFrom() confirms the
// choice from the servers' own command logs, so a correct printout with the wrong server tested
// would still fail. Positions in servers_ count from 0 and ids from 1, so index 1 is "Server 2".
class ServerSelectionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    TACHYMARK_REQUIRE(kUserNamespace);
    ASSERT_TRUE(run_.ready()) << run_.error();
  }

  // One test server per entry of `arguments`, listed as ids 1, 2, ... with the
  // names "Server 1", "Server 2", ...
  void serve(const std::vector<std::vector<std::string>>& arguments) {
    std::vector<ConfiguredServer> entries;
    for (const auto& args : arguments) {
      servers_.push_back(std::make_unique<TestServer>(args));
      ASSERT_TRUE(servers_.back()->running()) << servers_.back()->error();
      ConfiguredServer entry;
      // Taken after the push_back, so the size is already the new server's id: 1 for the first.
      // The order of `arguments` therefore fixes ids and names.
      entry.id = static_cast<int32_t>(servers_.size());
      entry.name = "Server " + std::to_string(entry.id);
      entry.port = servers_.back()->port();
      entries.push_back(entry);
    }
    ASSERT_TRUE(run_.writeConfiguration(configurationDocument(entries, "", 1)));
  }

  // Takes a position, not an id; at() throws for one that is out of range. Pings in the log do not
  // count, since a server that lost the selection was still measured.
  bool downloadedFrom(size_t index) const {
    for (const std::string& command : servers_.at(index)->commands()) {
      if (command.rfind("DOWNLOAD", 0) == 0) return true;
    }
    return false;
  }

  static std::string describe(const ProgramRun& result) {
    return "status " + std::to_string(result.status) + (result.timedOut ? " (timed out)" : "") +
           "\n--- stdout\n" + result.out + "\n--- stderr\n" + result.err;
  }

  EndToEnd run_;
  std::vector<std::unique_ptr<TestServer>> servers_;
};

TEST_F(ServerSelectionEndToEnd, ARunWithoutAServerOptionTestsTheFastest) {
  // The fastest stands in the middle, so a program that took the first or the last entry would
  // fail. The nearest rival is 55 ms slower (60 against 5), which leaves room for a noisy machine.
  serve({{"--delay", "PING=150"}, {"--delay", "PING=5"}, {"--delay", "PING=60"}});
  const ProgramRun result = run_.run({"--selection-details"});
  ASSERT_EQ(result.status, 0) << describe(result);

  // The candidates in list order, then the choice.
  const std::string& out = result.out;
  const size_t heading = out.find("Selecting server:\n");
  const size_t first = out.find("          1: ");
  const size_t second = out.find("          2: ");
  const size_t third = out.find("          3: ");
  const size_t chosen = out.find("     Server: Test Net - Server 2 (id = 2)\n");
  // These have to be fatal and come before the comparisons: npos is the largest size_t, so a
  // missing choice line would still satisfy EXPECT_LT(third, chosen).
  ASSERT_NE(heading, std::string::npos) << describe(result);
  ASSERT_NE(first, std::string::npos) << describe(result);
  ASSERT_NE(second, std::string::npos) << describe(result);
  ASSERT_NE(third, std::string::npos) << describe(result);
  ASSERT_NE(chosen, std::string::npos) << describe(result);
  EXPECT_LT(heading, first);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_LT(third, chosen);
  // The measured latency varies, so only the text after it is matched, searching from the second
  // candidate's line onwards.
  EXPECT_NE(out.find(" ms; Test Net - Server 2\n", second), std::string::npos) << describe(result);
  // Searching from the choice line requires the download to be printed after it.
  EXPECT_NE(out.find("   Download: ", chosen), std::string::npos) << describe(result);

  EXPECT_FALSE(downloadedFrom(0));
  EXPECT_TRUE(downloadedFrom(1));
  EXPECT_FALSE(downloadedFrom(2));
}

TEST_F(ServerSelectionEndToEnd, WithoutSelectionDetailsOnlyTheChoiceIsShown) {
  // Here the fastest is last, so taking the first entry would show up as the wrong id.
  serve({{"--delay", "PING=60"}, {"--delay", "PING=5"}});
  const ProgramRun result = run_.run({});
  ASSERT_EQ(result.status, 0) << describe(result);
  EXPECT_EQ(result.out.find("Selecting server:"), std::string::npos) << describe(result);
  EXPECT_NE(result.out.find("     Server: Test Net - Server 2 (id = 2)\n"), std::string::npos)
      << describe(result);
}

// Every candidate is shown as failed before the run ends with the fatal error;
// nothing is tested.
TEST_F(ServerSelectionEndToEnd, NoAnsweringServerEndsTheRunWithNoServers) {
  // Two different ways to fail, a refusal and an error reply to HI, which must both be shown as
  // "Failed".
  serve({{"--refuse"}, {"--error", "HI"}});
  const ProgramRun result = run_.run({"--selection-details"});
  EXPECT_EQ(result.status, 2) << describe(result);
  EXPECT_NE(result.out.find("          1: Failed; Test Net - Server 1\n"), std::string::npos)
      << describe(result);
  EXPECT_NE(result.out.find("          2: Failed; Test Net - Server 2\n"), std::string::npos)
      << describe(result);
  EXPECT_NE(result.err.find("Server Selection - Failed to find a working test server. (NoServers)"),
            std::string::npos)
      << describe(result);
  // The five leading spaces matter: they make this the choice line's label, which must not appear
  // when no server was chosen.
  EXPECT_EQ(result.out.find("     Server: "), std::string::npos) << describe(result);
  EXPECT_FALSE(downloadedFrom(1));
}

}  // namespace
}  // namespace Quarn::Testing
