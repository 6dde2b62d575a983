/*
 * Compares the program's identity and platform texts with the texts expected for the build
 * settings, and checks the target named there against the processor macros of the compiler that
 * built the test.
 */
#include "cli/system/Version.h"

#include <gtest/gtest.h>

#include <string>

#include "tachymark/BuildSettings.h"

namespace Quarn::Tachymark {
namespace {

// The version is the project's, from the top CMakeLists.txt.
TEST(VersionTest, IdentityTexts) {
  const std::string version = TACHYMARK_PROJECT_VERSION;
  EXPECT_EQ(getProgramName(), "tachymark");
  EXPECT_EQ(getAppType(), "cli");
  EXPECT_EQ(getVersion(), version);
  EXPECT_EQ(getBuildVersion(), "1.c732eb82cf");
  EXPECT_EQ(getFullVersion(), version + "-1.c732eb82cf");
  EXPECT_EQ(getVersionWithCommit(), version + " (c732eb82cf)");
}

TEST(VersionTest, BuildPlatform) {
  const std::string triple = BuildSettings::kTargetTriple;
  const std::string arch = BuildSettings::kTargetArch;
  EXPECT_EQ(getBuildPlatform("Linux", "6.1.0", arch), "Linux/" + triple + " 6.1.0 " + arch);
  // A machine name that differs from the build's is appended after a slash. The empty name below
  // differs too, hence its trailing slash.
  EXPECT_EQ(getBuildPlatform("Linux", "6.1.0", "other"),
            "Linux/" + triple + " 6.1.0 " + arch + "/other");
  EXPECT_EQ(getBuildPlatform("", "", ""), "/" + triple + "  " + arch + "/");
}

// The texts name the target the compiler built this very code for.
TEST(VersionTest, TheBuildsTargetIsTheCompilers) {
#if defined(__x86_64__)
  const std::string compiled = "x86_64";
#elif defined(__aarch64__)
  const std::string compiled = "aarch64";
#else
  // GTEST_SKIP returns from the test; the empty string after it is there so that the shared checks
  // below still compile.
  GTEST_SKIP() << "no processor name known for this target";
  const std::string compiled;
#endif
  const std::string triple = BuildSettings::kTargetTriple;
  EXPECT_EQ(BuildSettings::kTargetArch, compiled);
  // rfind with position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(triple.rfind(compiled + "-", 0), 0u) << triple;
  EXPECT_NE(triple.find("linux"), std::string::npos) << triple;
}

}  // namespace
}  // namespace Quarn::Tachymark
