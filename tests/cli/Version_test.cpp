/*
 * Pins the identity and platform texts to exact strings, so a version change has to be repeated
 * here.
 */
#include "cli/Version.h"

#include <gtest/gtest.h>

namespace Quarn::Tachymark {
namespace {

TEST(VersionTest, IdentityTexts) {
  EXPECT_EQ(getProgramName(), "tachymark");
  EXPECT_EQ(getAppType(), "cli");
  EXPECT_EQ(getVersion(), "1.1.1.28");
  EXPECT_EQ(getBuildVersion(), "1.c732eb82cf");
  EXPECT_EQ(getFullVersion(), "1.1.1.28-1.c732eb82cf");
  EXPECT_EQ(getVersionWithCommit(), "1.1.1.28 (c732eb82cf)");
}

TEST(VersionTest, BuildPlatform) {
  EXPECT_EQ(getBuildPlatform("Linux", "6.1.0", "aarch64"), "Linux/aarch64-linux-musl 6.1.0 aarch64");
  // A machine other than the build's aarch64 is appended after a slash; an empty one differs too
  // and leaves the bare slash.
  EXPECT_EQ(getBuildPlatform("Linux", "6.1.0", "x86_64"),
            "Linux/aarch64-linux-musl 6.1.0 aarch64/x86_64");
  EXPECT_EQ(getBuildPlatform("", "", ""), "/aarch64-linux-musl  aarch64/");
}

}  // namespace
}  // namespace Quarn::Tachymark
