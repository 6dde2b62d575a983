// The settings store: the JSON file it keeps, typed reads, whole-file
// replacement and what happens when the file or its directory misbehaves.
#include "cli/settings/SettingsStorage.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support/platform/CaptureLogger.h"
#include "support/platform/TempDirectory.h"

namespace Quarn::CLI {
namespace {

using Testing::TempDirectory;

const char* const kFile = "tachymark-cli.json";

std::vector<std::string> directoryEntries(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : boost::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(SettingsStorageTest, NoFileStartsEmptyAndFirstPutWritesNestedJson) {
  TempDirectory home;
  const std::string directory = home.path() + "/.config/quarn";  // neither exists yet
  JSONSettingsStorage store(directory);
  EXPECT_TRUE(store.tree().empty());
  EXPECT_EQ(store.settingsFilePath(), directory + "/" + kFile);

  store.putInt64("Settings.GDPRTimeStamp", 1700000000);
  std::ifstream stream(directory + "/" + kFile);
  const std::string text((std::istreambuf_iterator<char>(stream)),
                         std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "{\n"
            "    \"Settings\": {\n"
            "        \"GDPRTimeStamp\": 1700000000\n"
            "    }\n"
            "}\n");

  JSONSettingsStorage again(directory);
  EXPECT_EQ(again.getInt64("Settings.GDPRTimeStamp", 0), 1700000000);
}

TEST(SettingsStorageTest, OtherContentSurvivesAWrite) {
  TempDirectory home;
  ASSERT_TRUE(home.write(kFile,
                         "{\"Theme\": {\"name\": \"dark\", \"size\": \"12\"}, \"flag\": true,"
                         " \"Settings\": {\"GDPRTimeStamp\": 5}}"));
  JSONSettingsStorage store(home.path());
  EXPECT_EQ(store.getInt64("Settings.GDPRTimeStamp", 0), 5);
  store.putInt64("Settings.GDPRTimeStamp", 6);

  JSONSettingsStorage again(home.path());
  EXPECT_EQ(again.getString("Theme.name", ""), "dark");
  EXPECT_TRUE(again.getBool("flag", false));
  EXPECT_EQ(again.getInt64("Settings.GDPRTimeStamp", 0), 6);
  // A text that looks like a number comes back as a number.
  EXPECT_NE(home.read(kFile).find("\"size\": 12"), std::string::npos) << home.read(kFile);
}

TEST(SettingsStorageTest, TypedReadsFallBackOnTextsThatDoNotConvertWhole) {
  SettingsStorage store;  // in memory
  struct Case {
    const char* text;
    int asInt;
    int64_t asInt64;
    double asDouble;
    bool asBool;
  };
  const Case cases[] = {
      {"42", 42, 42, 42.0, false},
      {"-7", -7, -7, -7.0, false},
      {"1", 1, 1, 1.0, true},
      {"true", -1, -1, -1.0, true},
      {"12abc", -1, -1, -1.0, false},
      {"", -1, -1, -1.0, false},
      {"2.5", -1, -1, 2.5, false},
      {"9999999999", -1, 9999999999, 9999999999.0, false},
      {"99999999999999999999", -1, -1, 99999999999999999999.0, false},
  };
  for (const Case& c : cases) {
    store.putString("a.b", c.text);
    EXPECT_EQ(store.getInt("a.b", -1), c.asInt) << c.text;
    EXPECT_EQ(store.getInt64("a.b", -1), c.asInt64) << c.text;
    EXPECT_DOUBLE_EQ(store.getDouble("a.b", -1.0), c.asDouble) << c.text;
    EXPECT_EQ(store.getBool("a.b", false), c.asBool) << c.text;
  }
  EXPECT_EQ(store.getString("a.missing", "fallback"), "fallback");
  EXPECT_EQ(store.getInt("nothing", 3), 3);
}

TEST(SettingsStorageTest, MalformedFileIsReportedAndReplacedByTheNextWrite) {
  TempDirectory home;
  ASSERT_TRUE(home.write(kFile, "{\"Settings\": {"));
  Testing::ScopedCaptureLogger logger;
  JSONSettingsStorage store(home.path());
  EXPECT_TRUE(store.tree().empty());
  EXPECT_TRUE(logger->contains("Failed to load settings."));
  EXPECT_TRUE(logger->contains("Path used: " + home.file(kFile)));
  EXPECT_FALSE(store.load());

  store.putInt64("Settings.GDPRTimeStamp", 9);
  EXPECT_EQ(JSONSettingsStorage(home.path()).getInt64("Settings.GDPRTimeStamp", 0), 9);
}

// One damaged file must not stop every later start: each is a failed load, and
// the reason stays for main, which has a logger only after the store is read.
TEST(SettingsStorageTest, DamagedFileIsAFailedLoadNotACrash) {
  struct Case {
    const char* name;
    std::string content;
    const char* reason;  // part of loadFailure()
  };
  const std::string value = "{\"Settings\": {\"GDPRTimeStamp\": 1}, \"pad\": \"";
  const Case cases[] = {
      {"nested 30000 deep", std::string(30000, '[') + std::string(30000, ']'), "nesting too deep"},
      {"larger than the cap", value + std::string(JSONSettingsStorage::kMaxFileBytes, ' ') + "\"}",
       "larger than 65536 bytes"},
      {"cut off", "{\"Settings\": {", "tachymark-cli.json(1): expected key string"},
  };
  for (const Case& c : cases) {
    TempDirectory home;
    ASSERT_TRUE(home.write(kFile, c.content));
    Testing::ScopedCaptureLogger logger;
    JSONSettingsStorage store(home.path());
    EXPECT_TRUE(store.tree().empty()) << c.name;
    EXPECT_NE(store.loadFailure().find(c.reason), std::string::npos)
        << c.name << ": " << store.loadFailure();
    EXPECT_TRUE(logger->contains("Failed to load settings.")) << c.name;
  }
  TempDirectory home;
  ASSERT_TRUE(home.write(kFile, value + "\"}"));
  JSONSettingsStorage store(home.path());
  EXPECT_EQ(store.loadFailure(), "");
  EXPECT_EQ(store.getInt64("Settings.GDPRTimeStamp", 0), 1);
}

TEST(SettingsStorageTest, WriteReplacesTheFileWholeAndKeepsItsPermissions) {
  TempDirectory home;
  ASSERT_TRUE(home.write(kFile, "{\"old\": \"1\"}"));
  ASSERT_EQ(chmod(home.file(kFile).c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(home.file(kFile).c_str(), &before), 0);

  JSONSettingsStorage store(home.path());
  store.putString("new", "x");

  struct stat after {};
  ASSERT_EQ(stat(home.file(kFile).c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over the old one
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(directoryEntries(home.path()), std::vector<std::string>{kFile});  // no leftovers
}

TEST(SettingsStorageTest, NewFileIsPrivateToTheUser) {
  TempDirectory home;
  JSONSettingsStorage store(home.path());
  store.putBool("flag", true);
  struct stat info {};
  ASSERT_EQ(stat(home.file(kFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(SettingsStorageTest, FailedWriteLeavesTheOldFileWhole) {
  TempDirectory home;
  ASSERT_TRUE(home.write(kFile, "{\"Settings\": {\"GDPRTimeStamp\": \"5\"}}"));
  JSONSettingsStorage store(home.path());

  // A file-size limit makes the write fail half-way, as a full disk would.
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  const sighandler_t handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Testing::ScopedCaptureLogger logger;
  store.putInt64("Settings.GDPRTimeStamp", 6);
  const bool saved = store.save();
  setrlimit(RLIMIT_FSIZE, &previous);
  signal(SIGXFSZ, handler);

  EXPECT_FALSE(saved);
  EXPECT_TRUE(logger->contains("Failed to save settings: "));
  EXPECT_TRUE(logger->contains("Path used: " + home.file(kFile)));
  EXPECT_EQ(home.read(kFile), "{\"Settings\": {\"GDPRTimeStamp\": \"5\"}}");
  EXPECT_EQ(directoryEntries(home.path()), std::vector<std::string>{kFile});
  EXPECT_EQ(store.getInt64("Settings.GDPRTimeStamp", 0), 6);  // holds for this run
}

TEST(SettingsStorageTest, DirectoryThatCannotBeMadeIsReported) {
  TempDirectory home;
  ASSERT_TRUE(home.write("blocker", "a file where a directory should be"));
  JSONSettingsStorage store(home.file("blocker") + "/quarn");
  Testing::ScopedCaptureLogger logger;
  EXPECT_FALSE(store.save());
  EXPECT_TRUE(logger->contains("Failed to save settings: "));
}

TEST(SettingsStorageTest, ClearEmptiesTheTreeAndDeletesTheFile) {
  TempDirectory home;
  JSONSettingsStorage store(home.path());
  store.putInt("count", 1);
  ASSERT_TRUE(boost::filesystem::exists(home.file(kFile)));
  store.clear();
  EXPECT_TRUE(store.tree().empty());
  EXPECT_FALSE(boost::filesystem::exists(home.file(kFile)));
  store.clear();  // no file: nothing to report
}

TEST(SettingsStorageTest, WithoutADirectoryValuesLiveInMemory) {
  std::shared_ptr<SettingsStorage> store = createSettingsStorage(std::nullopt);
  EXPECT_EQ(dynamic_cast<PersistedSettingsStorage*>(store.get()), nullptr);
  store->putInt64("Settings.GDPRTimeStamp", 11);
  EXPECT_EQ(store->getInt64("Settings.GDPRTimeStamp", 0), 11);
  EXPECT_FALSE(store->save());

  TempDirectory home;
  std::shared_ptr<SettingsStorage> persisted = createSettingsStorage(home.path());
  EXPECT_NE(dynamic_cast<JSONSettingsStorage*>(persisted.get()), nullptr);
}

}  // namespace
}  // namespace Quarn::CLI
