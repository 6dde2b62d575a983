/*
 * Exercises the atomic file replacement and the InputFile reader against real files in a temporary
 * directory that each test makes for itself. The replacement tests look at both the returned step
 * and error and at what is left on disk, where a stray temporary file shows up as an extra
 * directory entry. The reader tests open a path first, then ask for its status, and only then read
 * its content.
 */
#include "platform/FileSystem.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <boost/filesystem.hpp>

#include "platform/UserEnvironment.h"
#include "support/platform/TempDirectory.h"

namespace Quarn {
namespace {

using Testing::TempDirectory;

// Counts direct entries only, without descending, so a subdirectory adds one whatever it holds.
size_t entryCount(const std::string& directory) {
  size_t count = 0;
  for (auto it = boost::filesystem::directory_iterator(directory);
       it != boost::filesystem::directory_iterator(); ++it) {
    ++count;
  }
  return count;
}

TEST(ReplaceFileTest, ReplacesTheContentWhole) {
  TempDirectory dir;
  ASSERT_TRUE(dir.write("file", "a much longer old content"));
  // The old content is longer than the new one, so bytes left over from an overwrite in place
  // would show in the read below.
  const ReplaceResult result = replaceFileAtomically(dir.file("file"), "new");
  EXPECT_EQ(result.failedAt, ReplaceStep::kDone);
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(dir.read("file"), "new");
  EXPECT_EQ(entryCount(dir.path()), 1u);
}

TEST(ReplaceFileTest, FailuresNameTheStepAndLeaveNothingBehind) {
  TempDirectory dir;
  // With the parent directory missing, the failure comes at the first step, before there is
  // anything to rename.
  const ReplaceResult noDirectory = replaceFileAtomically(dir.file("missing/file"), "x");
  EXPECT_EQ(noDirectory.failedAt, ReplaceStep::kCreatingTemporary);
  EXPECT_EQ(noDirectory.error, ENOENT);

  // A directory under the name refuses the rename once the new file is complete.
  ASSERT_EQ(mkdir(dir.file("taken").c_str(), 0700), 0);
  ASSERT_TRUE(dir.write("taken/inside", "keeps the directory non-empty"));
  const ReplaceResult renameRefused = replaceFileAtomically(dir.file("taken"), "x");
  EXPECT_EQ(renameRefused.failedAt, ReplaceStep::kWriting);
  EXPECT_NE(renameRefused.error, 0);
  // The one entry is "taken" itself; "taken/inside" lies a level deeper and is not counted.
  EXPECT_EQ(entryCount(dir.path()), 1u) << "the temporary file is removed";
}

TEST(InputFileTest, ReadsTheOpenedFileUpToTheLimit) {
  TempDirectory dir;
  ASSERT_TRUE(dir.write("big", std::string(50000, 'b')));
  InputFile file(dir.file("big"));
  ASSERT_TRUE(file.isOpen());
  FileStatus status;
  ASSERT_TRUE(file.status(status));
  EXPECT_TRUE(isRegularFile(status));
  EXPECT_EQ(status.owner, effectiveUserId());

  std::string content;
  // The read may run past the limit but must stop well before the end of the 50000 bytes.
  file.readUpTo(content, 100);
  EXPECT_GT(content.size(), 100u) << "one byte past the limit shows the file is too long";
  EXPECT_LT(content.size(), 50000u);

  // A second InputFile starts at the beginning again, since the first has already consumed part of
  // its content.
  InputFile whole(dir.file("big"));
  std::string all;
  whole.readUpTo(all, 1000000);
  EXPECT_EQ(all.size(), 50000u);
}

TEST(InputFileTest, MissingFilesAndFifos) {
  TempDirectory dir;
  InputFile missing(dir.file("missing"));
  EXPECT_FALSE(missing.isOpen());
  FileStatus status;
  EXPECT_FALSE(missing.status(status));

  // A FIFO without a writer neither blocks the open nor passes for a file.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  InputFile fifo(dir.file("fifo"));
  ASSERT_TRUE(fifo.isOpen());
  ASSERT_TRUE(fifo.status(status));
  EXPECT_FALSE(isRegularFile(status));
}

}  // namespace
}  // namespace Quarn
