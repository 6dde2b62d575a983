#include "cli/system/SystemInfo.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "cli/digest/Sha256.h"
#include "platform/Socket.h"
#include "platform/posix/SocketFactory.h"
#include "tachymark/BuildSettings.h"

namespace Quarn::CLI {
namespace {

std::string readProcLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(SystemInfoTest, HostNameIsTheKernelsName) {
  EXPECT_EQ(getHostName(), readProcLine("/proc/sys/kernel/hostname"));
}

TEST(SystemInfoTest, UnameFieldsAreTheKernelsFields) {
  std::string systemName, machine, release, version;
  ASSERT_TRUE(getUnameFields(systemName, machine, release, version));
  EXPECT_EQ(systemName, readProcLine("/proc/sys/kernel/ostype"));
  EXPECT_EQ(release, readProcLine("/proc/sys/kernel/osrelease"));
  EXPECT_EQ(version, readProcLine("/proc/sys/kernel/version"));
  EXPECT_EQ(machine, readCommandOutput({"/bin/uname", "-m"}));
}

TEST(SystemInfoTest, PlatformTextJoinsTheFieldsWithBlanks) {
  std::string systemName, machine, release, version;
  ASSERT_TRUE(getUnameFields(systemName, machine, release, version));
  // The kernel version itself holds blanks, so the whole text is compared.
  EXPECT_EQ(getPlatformText(), "Linux " + release + " " + version + " " + machine);
}

TEST(SystemInfoTest, UnameProgramFallbackNamesTheSameKernel) {
  std::string systemName, machine, release, version;
  ASSERT_TRUE(getUnameFields(systemName, machine, release, version));
  const std::string output = readCommandOutput(unameCommand());
  EXPECT_EQ(output.rfind("Linux " + release + " ", 0), 0u) << output;
}

TEST(SystemInfoTest, CommandOutput) {
  const std::string longWord(1000, 'x');  // several reads of the pipe
  const struct {
    std::vector<std::string> argv;
    std::string expected;
  } cases[] = {
      {{"/bin/echo", "  padded \t"}, "padded"},
      {{"/usr/bin/printf", "\n a\nb \n\n"}, "a\nb"},
      {{"/bin/echo", longWord}, longWord},
      // No shell: metacharacters reach the program as they are.
      {{"/bin/echo", "$(id -u); `id -u` | cat > /dev/null"}, "$(id -u); `id -u` | cat > /dev/null"},
      {{"/bin/true"}, ""},
      {{"/bin/sh-does-not-exist"}, ""},
      {{"echo", "relative"}, ""},  // no search along PATH
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readCommandOutput(c.argv), c.expected)
        << (c.argv.empty() ? std::string("(no argv)") : c.argv.front());
  }
}

TEST(SystemInfoTest, ConfigDirectoryRule) {
  const auto none = []() -> std::optional<std::string> { return std::nullopt; };
  const auto database = []() -> std::optional<std::string> { return std::string("/var/lib/user"); };
  const auto emptyDatabase = []() -> std::optional<std::string> { return std::string(); };
  const struct {
    const char* home;
    std::function<std::optional<std::string>()> userDatabaseHome;
    std::optional<std::string> expected;
  } cases[] = {
      {"/home/user", none, "/home/user/.config/quarn"},
      {"/home/user/", none, "/home/user/.config/quarn"},
      {"/", none, "/.config/quarn"},
      {"/home/user", database, "/home/user/.config/quarn"},
      {nullptr, database, "/var/lib/user/.config/quarn"},
      {"", database, "/var/lib/user/.config/quarn"},
      {nullptr, none, std::nullopt},
      {"", emptyDatabase, std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(configDirectoryFor(c.home, c.userDatabaseHome), c.expected)
        << (c.home ? c.home : "(unset)");
  }
}

TEST(SystemInfoTest, UserDatabaseIsNotAskedWhenHomeIsSet) {
  int asked = 0;
  configDirectoryFor("/home/user", [&asked]() -> std::optional<std::string> {
    ++asked;
    return std::nullopt;
  });
  EXPECT_EQ(asked, 0);
}

// Changes HOME for one test and puts it back.
class HomeVariableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = getenv("HOME");
    if (home != nullptr) saved_ = home;
  }
  void TearDown() override {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(HomeVariableTest, HomeVariableIsUsed) {
  setenv("HOME", "/tmp/tachymark-home", 1);
  EXPECT_EQ(getConfigDirectory(), std::optional<std::string>("/tmp/tachymark-home/.config/quarn"));
}

TEST_F(HomeVariableTest, UnsetHomeFallsBackToTheUserDatabase) {
  unsetenv("HOME");
  const std::optional<std::string> databaseHome = getUserDatabaseHome();
  if (!databaseHome) {
    EXPECT_EQ(getConfigDirectory(), std::nullopt);
  } else {
    EXPECT_EQ(getConfigDirectory(), *databaseHome + "/.config/quarn");
  }
}

TEST(HardwareIdTest, EmptyText) {
  const auto id = hardwareId("");
  EXPECT_EQ(id.first, "");
  EXPECT_EQ(id.second, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HardwareIdTest, ShortText) {
  // sha256("ab") begins "fb": 'f' ^ 'a' = 0x07, then 0x07 ^ 'b' ^ 'b' = 0x07.
  const auto id = hardwareId("ab");
  EXPECT_EQ(id.first, std::string("\x07\x07"));
  EXPECT_EQ(id.second, "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
}

TEST(HardwareIdTest, ChainUsesTheDigestForSixtyFourBytesThenTheTextAlone) {
  for (const std::string& text :
       {std::string("host.example"), std::string(64, 'h'), std::string(65, 'h'),
        std::string(200, 'q'), std::string("\xff\x00\x80 name", 8)}) {
    const auto [first, second] = hardwareId(text);
    ASSERT_EQ(first.size(), text.size());
    EXPECT_EQ(second, sha256Hex(text));
    unsigned char previous = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const unsigned char step = static_cast<unsigned char>(first[i]) ^ previous;
      const unsigned char expected = static_cast<unsigned char>(text[i]) ^
                                     (i < 64 ? static_cast<unsigned char>(second[i]) : 0);
      ASSERT_EQ(step, expected) << "length " << text.size() << ", byte " << i;
      previous = static_cast<unsigned char>(first[i]);
    }
  }
}

// Answers interface look-ups with a fixed record and remembers what was asked.
class InterfaceInfoFactory : public ISocketFactory {
 public:
  explicit InterfaceInfoFactory(InterfaceInfo answer) : answer_(std::move(answer)) {}

  // ISocketFactory
  std::shared_ptr<ISocket> createSocket(std::shared_ptr<ResolvedAddresses>, uint16_t, uint8_t,
                                        uint32_t, uint32_t) override {
    ADD_FAILURE() << "no socket expected";
    return nullptr;
  }
  std::shared_ptr<ISocket> createUdpSocket(std::shared_ptr<ResolvedAddresses>, uint16_t,
                                           uint8_t) override {
    ADD_FAILURE() << "no socket expected";
    return nullptr;
  }
  std::shared_ptr<ISocket> createSocketFromFd(int) override {
    ADD_FAILURE() << "no socket expected";
    return nullptr;
  }
  std::shared_ptr<INameResolver> createNameResolver() override {
    ADD_FAILURE() << "no resolver expected";
    return nullptr;
  }
  ConnectionAttempt openConnection(ResolvedAddresses&, uint16_t, uint32_t, uint32_t) override {
    ADD_FAILURE() << "no connection expected";
    return ConnectionAttempt();
  }
  InterfaceInfo getInterfaceInfo(const std::string& host, uint16_t port) override {
    asked_.push_back(host + ":" + std::to_string(port));
    return answer_;
  }

  InterfaceInfo answer_;
  std::vector<std::string> asked_;
};

TEST(DeviceIdTest, DigestOfTheRoutesMacAddress) {
  const std::string webHost = std::string(BuildSettings::kWebHost) + ":9";
  const struct {
    InterfaceInfo route;
    std::string expected;
  } cases[] = {
      {{"192.0.2.10", "eth0", "AA:BB:CC:DD:EE:0F"}, sha256Hex("AA:BB:CC:DD:EE:0F")},
      {{"::1", "lo", "00:00:00:00:00:00"}, sha256Hex("00:00:00:00:00:00")},
      // Host does not resolve: still an identifier, the digest of nothing.
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases) {
    InterfaceInfoFactory factory(c.route);
    EXPECT_EQ(getDeviceId(factory), c.expected) << c.route.interfaceName;
    EXPECT_EQ(factory.asked_, std::vector<std::string>{webHost});
  }
}

// The system's factory, with the web host replaced by the loopback address so that
// no name is looked up; a UDP connect sends nothing.
class LoopbackRouteFactory : public Posix::SocketFactory {
 public:
  InterfaceInfo getInterfaceInfo(const std::string& host, uint16_t port) override {
    askedHost_ = host;
    return Posix::SocketFactory::getInterfaceInfo("127.0.0.1", port);
  }
  std::string askedHost_;
};

TEST(SystemInfoIntegrationTest, DeviceIdOverTheLoopbackRoute) {
  LoopbackRouteFactory factory;
  const InterfaceInfo route = Posix::SocketFactory().getInterfaceInfo("127.0.0.1", 9);
  ASSERT_EQ(route.address, "127.0.0.1");
  ASSERT_FALSE(route.macAddress.empty());
  EXPECT_EQ(getDeviceId(factory), sha256Hex(route.macAddress));
  EXPECT_EQ(factory.askedHost_, BuildSettings::kWebHost);
}

// Points the three standard descriptors at /dev/null and, in turn, one of them
// at a pseudo-terminal. Results are checked only after the descriptors are back.
class StandardStreamsTest : public ::testing::Test {
 protected:
  struct Observed {
    bool in, out, err, interactive;
  };

  void SetUp() override {
    std::cout.flush();
    std::fflush(nullptr);
    for (int fd = 0; fd < 3; ++fd) saved_[fd] = dup(fd);
    null_ = open("/dev/null", O_RDWR | O_CLOEXEC);
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      const char* name = ptsname(master_);
      if (name != nullptr) terminal_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
  }

  void TearDown() override {
    restore();
    for (int fd : {saved_[0], saved_[1], saved_[2], null_, terminal_, master_}) {
      if (fd >= 0) close(fd);
    }
  }

  Observed observeWithTerminalOn(int terminalFd) {
    for (int fd = 0; fd < 3; ++fd) dup2(fd == terminalFd ? terminal_ : null_, fd);
    const Observed seen{isStdinTerminal(), isStdoutTerminal(), isStderrTerminal(), isInteractive()};
    restore();
    return seen;
  }

  void restore() {
    for (int fd = 0; fd < 3; ++fd) {
      if (saved_[fd] >= 0) dup2(saved_[fd], fd);
    }
  }

  int saved_[3] = {-1, -1, -1};
  int null_ = -1;
  int master_ = -1;
  int terminal_ = -1;
};

TEST_F(StandardStreamsTest, AnyTerminalMakesTheRunInteractive) {
  ASSERT_GE(null_, 0);
  if (terminal_ < 0) GTEST_SKIP() << "no pseudo-terminal available";
  const struct {
    int terminalFd;
    Observed expected;
  } cases[] = {
      {-1, {false, false, false, false}},
      {0, {true, false, false, true}},
      {1, {false, true, false, true}},
      {2, {false, false, true, true}},
  };
  for (const auto& c : cases) {
    const Observed seen = observeWithTerminalOn(c.terminalFd);
    EXPECT_EQ(seen.in, c.expected.in) << "terminal on " << c.terminalFd;
    EXPECT_EQ(seen.out, c.expected.out) << "terminal on " << c.terminalFd;
    EXPECT_EQ(seen.err, c.expected.err) << "terminal on " << c.terminalFd;
    EXPECT_EQ(seen.interactive, c.expected.interactive) << "terminal on " << c.terminalFd;
  }
}

}  // namespace
}  // namespace Quarn::CLI
