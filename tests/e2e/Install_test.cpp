// What "cmake --install" gives a distribution: installed below a temporary
// DESTDIR, the program, its manual page, the README and the licence, nothing
// else, and an installed program that runs as the built one does.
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

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(InstallTest, InstallsTheProgramItsManualPageTheReadmeAndTheLicenceAndNothingElse) {
  TempDirectory destination("tachymark-install");
  ASSERT_FALSE(destination.path().empty());
  const CommandResult install =
      runCommand({TACHYMARK_CMAKE_COMMAND, "--install", TACHYMARK_BINARY_DIR, "--prefix", "/usr"},
                 {"DESTDIR=" + destination.path()}, Millis(kEventWaitMillis));
  ASSERT_EQ(install.status, 0) << install.output;

  const std::string program = "usr/bin/tachymark";
  const std::string manual = "usr/share/man/man1/tachymark.1";
  const std::string readme = "usr/share/doc/tachymark/README.md";
  const std::string licence = "usr/share/doc/tachymark/LICENSE";
  EXPECT_EQ(filesBelow(destination.path()),
            (std::set<std::string>{program, manual, readme, licence}))
      << install.output;
  struct stat info {};
  ASSERT_EQ(stat(destination.file(program).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(readFile(destination.file(readme)), readFile(TACHYMARK_SOURCE_DIR "/README.md"));
  const std::string licenceText = readFile(destination.file(licence));
  EXPECT_EQ(licenceText, readFile(TACHYMARK_SOURCE_DIR "/LICENSE"));
  EXPECT_EQ(licenceText.rfind("MIT License\n\nCopyright (c) 2026-2027 the tachymark authors\n", 0),
            0u);

  // The installed page is the built one, but names the README and the licence
  // where this install put them; the README names the licence too.
  const std::string page = readFile(destination.file(manual));
  EXPECT_EQ(page, replaced(readFile(TACHYMARK_BINARY_DIR "/doc/tachymark.1"),
                           TACHYMARK_CONFIGURED_DOC_PATH, "/usr/share/doc/tachymark"));
  EXPECT_NE(page.find(".IR /" + readme + " "), std::string::npos);
  EXPECT_NE(page.find(".IR /" + licence + " "), std::string::npos);
  EXPECT_NE(page.find("MIT licence"), std::string::npos);
  EXPECT_NE(readFile(destination.file(readme)).find("`LICENSE`"), std::string::npos);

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
