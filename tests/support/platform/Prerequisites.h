// What some tests need of the machine beyond the build: unprivileged user
// namespaces (every run of the program happens inside one), python3 (the HTTP
// test server, the second JSON reader), the openssl command (the HTTP test
// server's CA), and for the link emulator's validation a TUN device, ping and
// iperf3. Build chroots and containers often lack the first and the TUN device.
//
// A test that needs one of them starts with TACHYMARK_REQUIRE: where it is
// missing the test is skipped with the reason, so that a packager's ctest run
// passes. Where it must be present, TACHYMARK_REQUIRE_PREREQUISITES=1 in the
// environment (the test command sets it) makes the missing prerequisite a
// failure instead, so that a suite whose every such test skipped cannot pass.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace Quarn::Testing {

enum class Prerequisite {
  kUserNamespace,  // "unshare -rn" works: a user and network namespace of one's own
  kPython3,
  kOpenssl,
  kTun,  // /dev/net/tun opens: the link emulator's devices
  kPing,
  kIperf3,
};

// Empty when the machine has it; otherwise what is missing, for the skip
// message. Each is looked for once per process, by running it.
std::string missingPrerequisite(Prerequisite prerequisite);

// TACHYMARK_REQUIRE_PREREQUISITES is set to 1.
bool prerequisitesRequired();

}  // namespace Quarn::Testing

// Skips the test (or fails it, see above) when `prerequisite` is missing. Use
// it where the test's own checks need it: checks made before it still count.
#define TACHYMARK_REQUIRE(prerequisite)                                                      \
  do {                                                                                       \
    const std::string tachymarkMissing_ =                                                    \
        ::Quarn::Testing::missingPrerequisite(::Quarn::Testing::Prerequisite::prerequisite); \
    if (!tachymarkMissing_.empty()) {                                                        \
      if (::Quarn::Testing::prerequisitesRequired()) {                                       \
        FAIL() << tachymarkMissing_                                                          \
               << " (TACHYMARK_REQUIRE_PREREQUISITES=1: this machine must have it)";         \
      }                                                                                      \
      GTEST_SKIP() << tachymarkMissing_;                                                     \
    }                                                                                        \
  } while (false)
