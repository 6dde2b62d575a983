/*
 * Runs real programs and compares their raw output, then uses that output to check the kernel
 * names read in-process. An absolute path is needed: the bare "sh" gives an empty result, as do a
 * missing program and an empty argument list.
 */
#include "platform/SystemCommand.h"

#include <gtest/gtest.h>

#include <string>

namespace Quarn {
namespace {

TEST(RunCommandTest, ReturnsStandardOutputAsItCame) {
  const struct {
    std::vector<std::string> argv;
    std::string expected;
  } cases[] = {
      {{"/usr/bin/printf", " a\n\n"}, " a\n\n"},
      // A failing program's output still counts.
      {{"/bin/sh", "-c", "echo out; exit 3"}, "out\n"},
      {{"sh", "-c", "echo relative"}, ""},
      {{"/nonexistent/program"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runCommand(c.argv), c.expected)
        << (c.argv.empty() ? std::string("(no argv)") : c.argv.back());
  }
}

TEST(KernelNamesTest, AreTheUnameProgramsFields) {
  KernelNames names;
  ASSERT_TRUE(readKernelNames(names));
  // The program ends its line with a newline, which runCommand keeps, so it is added to the field
  // here.
  EXPECT_EQ(names.systemName + "\n", runCommand({"/bin/uname", "-s"}));
  EXPECT_EQ(names.machine + "\n", runCommand({"/bin/uname", "-m"}));
  EXPECT_EQ(names.release + "\n", runCommand({"/bin/uname", "-r"}));
}

}  // namespace
}  // namespace Quarn
