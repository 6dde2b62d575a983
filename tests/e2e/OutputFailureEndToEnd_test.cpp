// A result that cannot be written is a failure: in every output format, and
// for the server list, a run whose standard output is a full device, closed,
// or a pipe whose reader has gone ends with its own status and says why on
// standard error, instead of ending with 0 as if the result had been read.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ExitStatus.h"
#include "support/cli/EndToEnd.h"
#include "support/platform/Prerequisites.h"
#include "support/platform/TestServer.h"

namespace Quarn::Testing {
namespace {

using Output = EndToEnd::Output;

struct FailureCase {
  std::string name;
  std::vector<std::string> arguments;
  Output output;
  std::string reason;  // strerror's text of the failed write
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class OutputFailureEndToEnd : public ::testing::TestWithParam<FailureCase> {
 protected:
  void SetUp() override {
    TACHYMARK_REQUIRE(kUserNamespace);
    ASSERT_TRUE(run_.ready()) << run_.error();
    server_ = std::make_unique<TestServer>(std::vector<std::string>{});
    ASSERT_TRUE(server_->running()) << server_->error();
    ConfiguredServer entry;
    entry.port = server_->port();
    ASSERT_TRUE(run_.writeConfiguration(configurationDocument({entry}, "", 1)));
  }

  EndToEnd run_;
  std::unique_ptr<TestServer> server_;
};

TEST_P(OutputFailureEndToEnd, EndsWithItsOwnStatusAndSaysWhy) {
  const FailureCase& c = GetParam();
  const ProgramRun result = run_.runWithOutput(c.arguments, c.output);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, kExitOutputFailed) << result.err;
  // In the JSON formats the line is a log document, elsewhere a log line.
  EXPECT_NE(result.err.find("Writing to standard output failed: " + c.reason), std::string::npos)
      << result.err;
}

const char* const kFull = "No space left on device";
const char* const kClosed = "Bad file descriptor";
const char* const kBroken = "Broken pipe";

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFailureEndToEnd,
    ::testing::Values(
        FailureCase{"HumanReadableFull", {"-s", "1"}, Output::kFullDevice, kFull},
        FailureCase{"HumanReadableClosed", {"-s", "1"}, Output::kClosed, kClosed},
        FailureCase{"HumanReadableBrokenPipe", {"-s", "1"}, Output::kBrokenPipe, kBroken},
        FailureCase{"LegacyFull", {"-s", "1", "-f", "legacy"}, Output::kFullDevice, kFull},
        FailureCase{"CsvFull", {"-s", "1", "-f", "csv"}, Output::kFullDevice, kFull},
        FailureCase{"CsvClosed", {"-s", "1", "-f", "csv"}, Output::kClosed, kClosed},
        FailureCase{"TsvBrokenPipe", {"-s", "1", "-f", "tsv"}, Output::kBrokenPipe, kBroken},
        FailureCase{"JsonFull", {"-s", "1", "-f", "json"}, Output::kFullDevice, kFull},
        FailureCase{"JsonBrokenPipe", {"-s", "1", "-f", "json"}, Output::kBrokenPipe, kBroken},
        FailureCase{"JsonLinesClosed", {"-s", "1", "-f", "jsonl"}, Output::kClosed, kClosed},
        FailureCase{"JsonPrettyFull", {"-s", "1", "-f", "json-pretty"}, Output::kFullDevice, kFull},
        FailureCase{"ServerListFull", {"-L"}, Output::kFullDevice, kFull},
        FailureCase{"ServerListClosed", {"-L"}, Output::kClosed, kClosed},
        FailureCase{"ServerListBrokenPipe", {"-L", "-f", "json"}, Output::kBrokenPipe, kBroken}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace Quarn::Testing
