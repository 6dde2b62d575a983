// What "cmake --install" gives a distribution: installed below a temporary
// DESTDIR, the program, its manual page and the README, nothing else, and an
// installed program that runs as the built one does.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

#include "support/cli/RunProgram.h"
#include "support/platform/Command.h"
#include "support/platform/Prerequisites.h"
#include "support/platform/TempDirectory.h"

namespace Quarn::Testing {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file below `root` (symbolic links included), relative to it.
std::set<std::string> filesBelow(const std::string& root) {
  std::set<std::string> files;
  namespace fs = boost::filesystem;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    if (!fs::is_directory(it->symlink_status())) {
      files.insert(it->path().string().substr(root.size() + 1));
    }
  }
  return files;
}

TEST(InstallTest, InstallsTheProgramItsManualPageAndTheReadmeAndNothingElse) {
  TempDirectory destination("tachymark-install");
  ASSERT_FALSE(destination.path().empty());
  const CommandResult install =
      runCommand({TACHYMARK_CMAKE_COMMAND, "--install", TACHYMARK_BINARY_DIR, "--prefix", "/usr"},
                 {"DESTDIR=" + destination.path()}, Millis(kEventWaitMillis));
  ASSERT_EQ(install.status, 0) << install.output;

  const std::string program = "usr/bin/tachymark";
  const std::string manual = "usr/share/man/man1/tachymark.1";
  const std::string readme = "usr/share/doc/tachymark/README.md";
  EXPECT_EQ(filesBelow(destination.path()), (std::set<std::string>{program, manual, readme}))
      << install.output;
  struct stat info {};
  ASSERT_EQ(stat(destination.file(program).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(readFile(destination.file(manual)), readFile(TACHYMARK_BINARY_DIR "/doc/tachymark.1"));
  EXPECT_EQ(readFile(destination.file(readme)), readFile(TACHYMARK_SOURCE_DIR "/README.md"));

  // The installed program runs where it is, as the built one does.
  TACHYMARK_REQUIRE(kUserNamespace);
  const std::string installed = destination.file(program);
  for (const char* option : {"-V", "-h"}) {
    SCOPED_TRACE(option);
    const ProgramResult ran = runProgram({option}, installed.c_str());
    const ProgramResult built = runProgram({option});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, built.out);
    EXPECT_EQ(ran.err, "");
    EXPECT_FALSE(ran.out.empty());
  }
}

}  // namespace
}  // namespace Quarn::Testing
