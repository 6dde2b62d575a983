/*
 * Checks the search for a CA certificate bundle against real files in a temporary directory. Each
 * test builds a list of candidate paths, makes some of them exist, and passes the list to
 * findCaBundle() with a string stream. The returned path, the stream's text and the captured log
 * lines are then compared, since a successful search must be silent and a failed one must both
 * warn and list the paths.
 */
#include "platform/http/CaBundle.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support/platform/CaptureLogger.h"

namespace Quarn::Http {
namespace {

class CaBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = boost::filesystem::temp_directory_path() /
                 boost::filesystem::unique_path("tachymark-bundle-%%%%%%%%");
    boost::filesystem::create_directories(directory_);
  }
  void TearDown() override { boost::filesystem::remove_all(directory_); }

  // Five candidates in the temporary directory; none exists yet.
  std::vector<std::string> candidates() const {
    std::vector<std::string> paths;
    for (int i = 1; i <= 5; ++i)
      paths.push_back((directory_ / ("bundle" + std::to_string(i))).string());
    return paths;
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // caller goes on.
  static void writeFile(const std::string& path) { std::ofstream(path) << "PEM\n"; }

  boost::filesystem::path directory_;
};

TEST_F(CaBundleTest, DefaultCandidatesInSearchOrder) {
  const std::vector<std::string> expected = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/usr/share/ssl/certs/ca-bundle.crt",
      "/usr/local/share/certs/ca-root-nss.crt",
      "/etc/ssl/cert.pem",
  };
  EXPECT_EQ(defaultCaBundlePaths(), expected);
}

TEST_F(CaBundleTest, FirstReadableFileWinsAndNothingIsReported) {
  struct Case {
    const char* name;
    std::vector<int> files;        // candidates (1-based) made regular files
    std::vector<int> directories;  // candidates made directories
    int expected;                  // 1-based winner
  };
  const Case cases[] = {
      {"only the fifth", {5}, {}, 5},
      {"first of several", {2, 4}, {}, 2},
      {"a directory is no bundle", {3}, {1, 2}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty directory; otherwise bundle5 from the first case would still
    // exist in the second.
    boost::filesystem::remove_all(directory_);
    boost::filesystem::create_directories(directory_);
    auto paths = candidates();
    for (int i : c.files) writeFile(paths[i - 1]);
    for (int i : c.directories) boost::filesystem::create_directory(paths[i - 1]);

    Testing::ScopedCaptureLogger logger;
    std::ostringstream report;
    // With files 2 and 4 present, expected is 2 and the winner is paths[1], so list order decides.
    EXPECT_EQ(findCaBundle(paths, report), paths[c.expected - 1]);
    EXPECT_EQ(report.str(), "");
    EXPECT_TRUE(logger->lines().empty());
  }
}

TEST_F(CaBundleTest, UnreadableFileCountsAsMissing) {
  // Permission bits do not stop root, so mode 0 below would leave the file readable and the first
  // candidate would win.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  auto paths = candidates();
  writeFile(paths[0]);
  chmod(paths[0].c_str(), 0);
  writeFile(paths[1]);
  std::ostringstream report;
  EXPECT_EQ(findCaBundle(paths, report), paths[1]);
}

TEST_F(CaBundleTest, NoneFoundWarnsAndListsEveryCandidate) {
  auto paths = candidates();
  std::string expectedReport;
  for (const auto& path : paths) expectedReport += path + " - NOT FOUND\n";

  {
    Testing::ScopedCaptureLogger logger;
    std::ostringstream report;
    EXPECT_EQ(findCaBundle(paths, report), "");
    EXPECT_EQ(report.str(), expectedReport);
    // The paths go to the report stream alone; the log holds just the heading.
    ASSERT_EQ(logger->lines().size(), 1u);
    EXPECT_EQ(logger->lines()[0].level, LogWarning);
    EXPECT_EQ(logger->lines()[0].message,
              "unable to find CA certificates bundle; searched the following paths:");
  }

  // Without an engine logger the lines still appear.
  std::shared_ptr<ILogger> previous = getEngineLogger();
  setEngineLogger(nullptr);
  std::ostringstream report;
  EXPECT_EQ(findCaBundle(paths, report), "");
  // EXPECT does not leave the function on failure, so the logger is put back for later tests
  // either way.
  setEngineLogger(previous);
  EXPECT_EQ(report.str(), expectedReport);
}

}  // namespace
}  // namespace Quarn::Http
