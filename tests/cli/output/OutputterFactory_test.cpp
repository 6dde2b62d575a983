// Choosing the outputter by format name, the process-wide holder with the
// console logger's hand-over, and the bookkeeping of the persisting base.
#include "cli/output/OutputterFactory.h"

#include <sstream>

#include <gtest/gtest.h>

#include "cli/log/CLILogger.h"
#include "cli/output/BaseEventListener.h"
#include "cli/output/CSVTSVOutputter.h"
#include "cli/output/HumanReadableOutputter.h"
#include "cli/output/JSONOutputter.h"
#include "cli/output/NanoOutputter.h"
#include "platform/posix/SystemClock.h"
#include "platform/posix/SystemServices.h"
#include "platform/posix/Threads.h"
#include "support/cli/ParsedOptions.h"

namespace Quarn::Tachymark {
namespace {

// Rejected stands for a null result from the factory. Json covers all three JSON format names,
// which share one class.
enum class Kind { HumanReadable, Legacy, Csv, Tsv, Json, Rejected };

// Without a progress option the human-readable format follows the terminal, and an explicit yes or
// no overrules it either way. Names are matched with their case, so "JSON" and "Human-Readable"
// are refused.
TEST(OutputterFactoryTest, FormatProgressAndTerminalTable) {
  struct Case {
    const char* format;
    int progress;  // the option: 1 yes, 0 no, -1 not given
    bool terminal;
    Kind kind;
    // Compared only in the human-readable and legacy rows; elsewhere the value has no effect.
    bool progressShown;  // legacy: its progress lines
  };
  const Case cases[] = {
      {"human-readable", -1, true, Kind::HumanReadable, true},
      {"human-readable", -1, false, Kind::HumanReadable, false},
      {"human-readable", 0, true, Kind::HumanReadable, false},
      {"human-readable", 1, false, Kind::HumanReadable, true},
      {"humanreadable", -1, true, Kind::HumanReadable, true},
      {"humanreadable", 0, false, Kind::HumanReadable, false},
      {"Human-Readable", -1, true, Kind::Rejected, false},
      {"JSON", -1, false, Kind::Rejected, false},
      {"", -1, false, Kind::Rejected, false},
      {"xml", 1, true, Kind::Rejected, false},
      // Legacy progress lines only for an explicit yes, even on a terminal.
      {"legacy", -1, true, Kind::Legacy, false},
      {"legacy", 0, true, Kind::Legacy, false},
      {"legacy", 1, false, Kind::Legacy, true},
      {"csv", -1, false, Kind::Csv, false},
      {"tsv", 1, false, Kind::Tsv, false},
      {"json", 0, true, Kind::Json, false},
      {"jsonl", -1, false, Kind::Json, false},
      {"json-pretty", -1, false, Kind::Json, false},
  };
  // Parsed from no arguments, since the table passes the format, the progress choice and the
  // terminal flag to the factory directly.
  Testing::ParsedOptions options({});
  AppConfiguration appConfig;
  for (const Case& c : cases) {
    OutputterArguments arguments{
        &appConfig, outputSettingsFrom(*options), c.progress, c.terminal, {}};
    std::shared_ptr<IEventListener> outputter = makeOutputter(c.format, arguments);
    // Names the row in a failure message, as all rows run through the same checks.
    const std::string where = std::string(c.format) + " progress " + std::to_string(c.progress) +
                              (c.terminal ? " terminal" : " redirected");
    // Leaves the loop pass before the switch, whose default branch would demand a JSON outputter
    // from the null pointer.
    if (c.kind == Kind::Rejected) {
      EXPECT_FALSE(outputter) << where;
      continue;
    }
    switch (c.kind) {
      case Kind::HumanReadable: {
        // The factory returns only the interface, so the cast both proves the concrete class and
        // reaches its getter. The assertion after it ends the test before a null pointer would be
        // used.
        auto* humanReadable = dynamic_cast<HumanReadableOutputter*>(outputter.get());
        ASSERT_NE(humanReadable, nullptr) << where;
        EXPECT_EQ(humanReadable->isProgressShown(), c.progressShown) << where;
        break;
      }
      case Kind::Legacy: {
        auto* legacy = dynamic_cast<NanoOutputter*>(outputter.get());
        ASSERT_NE(legacy, nullptr) << where;
        EXPECT_EQ(legacy->hasProgressLines(), c.progressShown) << where;
        break;
      }
      // One class serves both formats, so the separator flag is what tells them apart. The
      // progress option given in the tsv row makes no difference to the type.
      case Kind::Csv:
      case Kind::Tsv: {
        auto* separated = dynamic_cast<CSVTSVOutputter*>(outputter.get());
        ASSERT_NE(separated, nullptr) << where;
        EXPECT_EQ(separated->isTabSeparated(), c.kind == Kind::Tsv) << where;
        break;
      }
      default:  // the JSON modes are JSONOutputter's own tests
        EXPECT_NE(dynamic_cast<JSONOutputter*>(outputter.get()), nullptr) << where;
        break;
    }
  }
}

// The order of the table is pinned too. It differs from the list in the error message for an
// unknown format, which also leaves out "humanreadable", so a new format name touches both
// expectations.
TEST(OutputterFactoryTest, EveryFormatNameIsKnown) {
  std::vector<std::string> names;
  for (const OutputFormat& format : outputFormats()) names.push_back(format.name);
  EXPECT_EQ(names, (std::vector<std::string>{"humanreadable", "human-readable", "legacy", "csv",
                                             "tsv", "json", "jsonl", "json-pretty"}));
}

// The logger and the current outputter belong to the whole process, so this fixture sets them up
// for each test and detaches them afterwards.
class OutputterHolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child process of a death test starts the test program anew and runs the
    // test up to the exit statement, so SetUp runs there as well. It avoids carrying on in a bare
    // fork when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CLI::installCliLogger(std::make_shared<Posix::SystemClock>(),
                          std::make_shared<Posix::ThreadFactory>());
    logger_ = CLI::getCliLogger();
    // Sends the console output into memory, where the tests can search it.
    logger_->setStreams(&out_, &err_);
    // Connects writeLog, the engine's entry, with the console logger; without it the lines written
    // below would not reach err_.
    setEngineLogger(logger_);
  }
  // An outputter left in the holder would take the log lines of the next test, which expects to
  // start with none.
  void TearDown() override {
    setOutputter(nullptr);
    setEngineLogger(nullptr);
  }

  std::shared_ptr<CLI::CLILogger> logger_;
  std::ostringstream out_;
  std::ostringstream err_;
  AppConfiguration appConfig_;
  SystemServices services_ = Posix::makeSystemServices();
};

TEST_F(OutputterHolderTest, CreatedOutputterReceivesTheLogLines) {
  Testing::ParsedOptions options({"-v", "-v"});  // parsing sets the console mask
  // Nothing is registered yet, so the logger has to print the next line itself.
  EXPECT_FALSE(getOutputter());
  writeLog(LogWarning, __LINE__, "before %s", "the outputter");
  // The text in front of the level is a time stamp from the real clock, so only the stable rest of
  // the line is searched for.
  EXPECT_NE(err_.str().find("] [warning] before the outputter\n"), std::string::npos);

  // The format option wins over the runner's default.
  Testing::ParsedOptions chosen({"-v", "-v", "--format=humanreadable", "-p", "no"});
  // Creating also registers: the returned object is the one the holder gives out from then on.
  // "csv" would apply only if the options named no format.
  std::shared_ptr<IEventListener> outputter =
      createOutputter(*chosen, "csv", appConfig_, consoleOutput(services_));
  ASSERT_TRUE(outputter);
  EXPECT_EQ(getOutputter(), outputter);
  ASSERT_NE(dynamic_cast<HumanReadableOutputter*>(outputter.get()), nullptr);
  // The option "-p no" reaches the outputter as hidden progress.
  EXPECT_FALSE(dynamic_cast<HumanReadableOutputter*>(outputter.get())->isProgressShown());

  // Drops the earlier long-form line, so the whole buffer can be compared below.
  err_.str("");
  writeLog(LogError, __LINE__, "after %d", 1);
  // The short form, without the time stamp, through the outputter.
  EXPECT_EQ(err_.str(), "[error] after 1\n");

  // Clearing the holder gives the printing back to the logger, and with it the long form with the
  // time stamp. The buffer still holds the previous line, hence a search instead of a comparison.
  setOutputter(nullptr);
  writeLog(LogError, __LINE__, "printed by the logger again");
  EXPECT_NE(err_.str().find("] [error] printed by the logger again\n"), std::string::npos);
}

TEST_F(OutputterHolderTest, UnknownFormatEndsWithStatusOne) {
  Testing::ParsedOptions options({"--format=JSON"});
  // The statement runs in a child process, and the pattern is matched against that child's real
  // error stream. The logger is therefore switched from the memory buffers to std::cerr first. The
  // default "human-readable" does not rescue an unknown name, and the ".*" lets the second line
  // start with its own time stamp.
  EXPECT_EXIT(
      {
        CLI::getCliLogger()->setStreams(&std::cout, &std::cerr);
        createOutputter(*options, "human-readable", appConfig_, consoleOutput(services_));
      },
      ::testing::ExitedWithCode(1),
      "\\[error\\] Invalid output format specified: JSON\n.*\\[error\\] Valid output formats: "
      "legacy, human-readable, csv, tsv, json, jsonl, json-pretty\\.\n");
}

// The persisting base with nothing of its own.
class RecordingOutputter : public PersistingOutputter {
 public:
  using PersistingOutputter::PersistingOutputter;
  void logMessage(unsigned, const std::string&, const std::string&, int,
                  const std::string&) override {}
  void onTestCompleted(const Result::TestResult&) override {}
  void onTestFailed(const std::string&) override {}

  // These getters return references to what the base class keeps, so each call shows the state
  // after the latest event.
  const Reading& latency() const { return latencyReading_; }
  const Reading& download() const { return downloadReading_; }
  const Reading& upload() const { return uploadReading_; }
  const PingDetails& pingDetails() const { return selectedPingDetails_; }
  const std::string& ispName() const { return ispName_; }
};

TEST(PersistingOutputterTest, Bookkeeping) {
  std::ostringstream out;
  // Only the lock and the output stream are real; the null members are enough for the calls made
  // here.
  ConsoleOutput output{Posix::ThreadFactory().createLock(), &out, nullptr, nullptr};
  RecordingOutputter outputter(OutputSettings(), output);

  Config::Server chosen;
  chosen.id = 7;
  chosen.sponsor = "Sponsor";
  chosen.name = "Town";
  // A selection without ping details is allowed and leaves the kept latency at 0.
  outputter.onServerSelected(chosen, nullptr, "Example ISP");
  EXPECT_EQ(outputter.serverLabel(), "Sponsor - Town");
  EXPECT_EQ(outputter.ispName(), "Example ISP");
  EXPECT_EQ(outputter.pingDetails().latency, 0.0);
  PingDetails details;
  details.latency = 12.5;
  details.remoteIp = "192.0.2.1";
  details.pings = {12.0, 13.0};
  // A second selection with details fills in the kept record: latency, address and the single
  // pings.
  outputter.onServerSelected(chosen, &details, "Example ISP");
  EXPECT_EQ(outputter.pingDetails().latency, 12.5);
  EXPECT_EQ(outputter.pingDetails().remoteIp, "192.0.2.1");
  EXPECT_EQ(outputter.pingDetails().pings.size(), 2u);

  Reading progress;
  progress.stageType = StageType::Download;
  progress.servers = std::vector<Config::Server>{chosen, chosen};
  // No progress has been seen and the reading has no servers of its own, so there is no list to
  // return.
  EXPECT_FALSE(outputter.serversForReading(Reading()));
  // Progress keeps its server list, and a later reading that brings none is answered with these
  // two servers.
  outputter.onProgress(progress);
  EXPECT_EQ(outputter.serversForReading(Reading())->size(), 2u);
  Reading own;
  // A list in the reading itself goes before the kept one, so the answer has one server and not
  // two.
  own.servers = std::vector<Config::Server>{chosen};
  EXPECT_EQ(outputter.serversForReading(own)->size(), 1u);

  // A stage the outputter keeps nothing of still ends the kept list.
  Reading other;
  other.stageType = StageType::Traceroute;
  other.bytes = 99;
  outputter.onStageCompleted(other);
  EXPECT_FALSE(outputter.serversForReading(Reading()));

  struct Case {
    StageType type;
    uint64_t bytes;
  };
  // The byte counts 1, 2 and 3 differ, so a reading put into the wrong field would show. The
  // checks come after the loop, which also proves that a later stage leaves the earlier records
  // alone.
  for (const Case& c :
       {Case{StageType::Latency, 1}, Case{StageType::Download, 2}, Case{StageType::Upload, 3}}) {
    Reading final;
    final.stageType = c.type;
    final.bytes = c.bytes;
    outputter.onStageCompleted(final);
  }
  EXPECT_EQ(outputter.latency().bytes, 1u);
  EXPECT_EQ(outputter.download().bytes, 2u);
  EXPECT_EQ(outputter.upload().bytes, 3u);
}

}  // namespace
}  // namespace Quarn::Tachymark
