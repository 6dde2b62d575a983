// The one piece of state the program keeps between runs: a small key/value
// store over a property tree, persisted as JSON in the user's configuration
// directory and rewritten on every change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Quarn::CLI {

// Keys are '.'-separated paths ("Settings.GDPRTimeStamp" is the number
// "GDPRTimeStamp" inside the object "Settings"). Used on the main thread only.
// This base keeps its values in memory: save and load do nothing.
class SettingsStorage {
 public:
  SettingsStorage() = default;
  virtual ~SettingsStorage() = default;
  SettingsStorage(const SettingsStorage&) = delete;
  SettingsStorage& operator=(const SettingsStorage&) = delete;

  // The value at the key's path; `fallback` when the path is missing.
  virtual std::string getString(const std::string& key, const std::string& fallback);
  // Puts the value at the path (creating the parents), then saves.
  virtual void putString(const std::string& key, const std::string& value);
  // The value read as a number or boolean in the global locale; `fallback` when
  // the path is missing or its whole text does not convert.
  virtual double getDouble(const std::string& key, double fallback);
  virtual void putDouble(const std::string& key, double value);
  virtual int getInt(const std::string& key, int fallback);
  virtual void putInt(const std::string& key, int value);
  virtual int64_t getInt64(const std::string& key, int64_t fallback);
  virtual void putInt64(const std::string& key, int64_t value);
  virtual bool getBool(const std::string& key, bool fallback);
  virtual void putBool(const std::string& key, bool value);
  // Empties the tree.
  virtual void clear();
  // Writes the tree to where it persists; false when it was not written.
  virtual bool save() { return false; }
  // Replaces the tree with what persists; false when nothing was read.
  virtual bool load() { return false; }

  const boost::property_tree::ptree& tree() const { return tree_; }
  // Why the last load failed; empty after a load that worked. The store is read
  // before any logger exists, so main reports this once it has one.
  const std::string& loadFailure() const { return loadFailure_; }

 protected:
  template <typename T>
  T get(const std::string& key, T fallback);
  template <typename T>
  void put(const std::string& key, const T& value);

  boost::property_tree::ptree tree_;
  std::string loadFailure_;
};

// A store that lives in one file of a directory.
class PersistedSettingsStorage : public SettingsStorage {
 public:
  explicit PersistedSettingsStorage(std::string directory) : directory_(std::move(directory)) {}

  // SettingsStorage
  // Empties the tree and deletes the settings file, ignoring every error.
  void clear() override;
  // Creates the directory and its parents, then writeTo the settings file.
  // Errors are logged with the path; the tree stays as it is.
  bool save() override;
  // No file: an empty tree, true. A file that cannot be read or parsed: logged
  // with the path, false, the tree unchanged.
  bool load() override;

  // Writes the tree to `path`, replacing the file as a whole. Throws on failure.
  virtual bool writeTo(const std::string& path) = 0;
  // Reads `path` into a new tree and swaps it in. Throws on failure.
  virtual bool readFrom(const std::string& path) = 0;
  virtual std::string settingsFilePath() const = 0;

  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
};

// The program's store: "tachymark-cli.json" in the directory.
class JSONSettingsStorage : public PersistedSettingsStorage {
 public:
  static constexpr const char* kFileName = "tachymark-cli.json";
  // The file holds a time stamp and a few flags; a larger one is damaged.
  static constexpr size_t kMaxFileBytes = 65536;

  // Loads the file at once.
  explicit JSONSettingsStorage(std::string directory);

  // PersistedSettingsStorage
  // Pretty JSON (four blanks) through fixJsonText, written to a temporary file
  // in the same directory and renamed over the old one, so that a failed or
  // interrupted write never leaves a cut-off file. The old file's permission
  // bits are kept; a new file is private to the user.
  bool writeTo(const std::string& path) override;
  bool readFrom(const std::string& path) override;
  std::string settingsFilePath() const override;
};

// A loaded JSONSettingsStorage on the directory; without one (no home
// directory) an in-memory store, so a consent holds for the run only.
std::shared_ptr<SettingsStorage> createSettingsStorage(const std::optional<std::string>& directory);
// The same on getConfigDirectory.
std::shared_ptr<SettingsStorage> createSettingsStorage();

// The process-wide store, set during static initialisation before main; empty
// before. Main thread.
std::shared_ptr<SettingsStorage> getSettingsStorage();
void setSettingsStorage(std::shared_ptr<SettingsStorage> storage);

}  // namespace Quarn::CLI
