/*
 * Keeps settings in a property tree and, in the file-backed classes, writes the whole tree out
 * after each successful put. The typed accessors share the templates get and put, and put ends in
 * the virtual save, which calls writeTo, just as load calls readFrom. Those two report failure by
 * throwing; save and load catch that, log it and return false. One store for the whole process
 * sits behind a shared pointer that is read and replaced atomically.
 */
#include "cli/settings/SettingsStorage.h"

#include <atomic>
#include <sstream>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "cli/system/SystemInfo.h"
#include "cli/text/FixJsonText.h"
#include "platform/FileSystem.h"
#include "platform/Json.h"
#include "platform/Logger.h"

namespace Quarn::CLI {

namespace {

namespace fs = boost::filesystem;

// Wraps a system error number in the exception type that save() catches first, so the log shows
// both the reason and the path.
[[noreturn]] void throwSystemError(const char* what, const std::string& path, int error) {
  throw fs::filesystem_error(what, fs::path(path),
                             boost::system::error_code(error, boost::system::system_category()));
}

// Writes `text` beside `path` and renames it over `path`; the old file stays
// whole until the new one is complete on disk.
void replaceFile(const std::string& path, const std::string& text) {
  const ReplaceResult replaced = replaceFileAtomically(path, text);
  switch (replaced.failedAt) {
    case ReplaceStep::kDone:
      return;
    case ReplaceStep::kCreatingTemporary:
      throwSystemError("cannot create a temporary settings file", path, replaced.error);
    case ReplaceStep::kWriting:
      throwSystemError("cannot write the settings file", path, replaced.error);
  }
}

// The holder is created on the first call, so it can be used during static initialisation whatever
// the order of the source files.
std::shared_ptr<SettingsStorage>& storageHolder() {
  // Never destroyed, like the program's other process-wide holders.
  static auto* holder = new std::shared_ptr<SettingsStorage>();
  return *holder;
}

}  // namespace

template <typename T>
T SettingsStorage::get(const std::string& key, T fallback) {
  try {
    // A missing path and text that does not convert both give an empty optional: "12x" read as an
    // int yields the fallback.
    const boost::optional<T> value = tree_.get_optional<T>(key);
    return value ? *value : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

template <typename T>
void SettingsStorage::put(const std::string& key, const T& value) {
  try {
    tree_.put(key, value);
  } catch (const std::exception&) {
    writeLog(LogError, __LINE__, "Failed to store setting %s.", key.c_str());
    // Leaves before save(), so a value that could not be stored does not cause the file to be
    // rewritten.
    return;
  }
  // The result is dropped on purpose of the interface: putters return nothing, and after a failed
  // write the new value still holds in memory for this run.
  save();
}

std::string SettingsStorage::getString(const std::string& key, const std::string& fallback) {
  return get<std::string>(key, fallback);
}
void SettingsStorage::putString(const std::string& key, const std::string& value) {
  put(key, value);
}
double SettingsStorage::getDouble(const std::string& key, double fallback) {
  return get<double>(key, fallback);
}
void SettingsStorage::putDouble(const std::string& key, double value) { put(key, value); }
int SettingsStorage::getInt(const std::string& key, int fallback) {
  return get<int>(key, fallback);
}
void SettingsStorage::putInt(const std::string& key, int value) { put(key, value); }
int64_t SettingsStorage::getInt64(const std::string& key, int64_t fallback) {
  return get<int64_t>(key, fallback);
}
void SettingsStorage::putInt64(const std::string& key, int64_t value) { put(key, value); }
bool SettingsStorage::getBool(const std::string& key, bool fallback) {
  return get<bool>(key, fallback);
}
void SettingsStorage::putBool(const std::string& key, bool value) { put(key, value); }
void SettingsStorage::clear() { tree_.clear(); }

// No save follows, so once the file is deleted it stays absent until the next put, which writes
// only what was stored since.
void PersistedSettingsStorage::clear() {
  tree_.clear();
  try {
    boost::system::error_code ignored;
    // The error_code overload reports a failed deletion without throwing; the try block covers
    // what building the path may throw.
    fs::remove(fs::path(settingsFilePath()), ignored);
  } catch (const std::exception&) {
  }
}

bool PersistedSettingsStorage::save() {
  // Computed outside the try block because the log line after the handlers needs it.
  const std::string path = settingsFilePath();
  try {
    fs::create_directories(fs::path(directory_));
    return writeTo(path);
  } catch (const fs::filesystem_error& error) {
    writeLog(LogError, __LINE__, "Failed to save settings: %s", error.what());
  } catch (const std::exception&) {
    writeLog(LogError, __LINE__, "Failed to save settings.");
  }
  writeLog(LogError, __LINE__, "Path used: %s", path.c_str());
  return false;
}

bool PersistedSettingsStorage::load() {
  const std::string path = settingsFilePath();
  loadFailure_.clear();
  try {
    // Anything that is not a regular file, such as a directory of that name, is treated like a
    // missing file. A status that cannot be read throws and is handled below as a failed load.
    if (fs::is_regular_file(fs::path(path))) return readFrom(path);
    tree_.clear();
    return true;
  } catch (const fs::filesystem_error& error) {
    writeLog(LogError, __LINE__, "Failed to load settings: %s", error.what());
    loadFailure_ = error.what();
  } catch (const std::exception& error) {
    writeLog(LogError, __LINE__, "Failed to load settings.");
    loadFailure_ = error.what();
  }
  writeLog(LogError, __LINE__, "Path used: %s", path.c_str());
  return false;
}

JSONSettingsStorage::JSONSettingsStorage(std::string directory)
    : PersistedSettingsStorage(std::move(directory)) {
  // The virtual calls stay in this class: the object is complete up to here.
  load();
}

bool JSONSettingsStorage::writeTo(const std::string& path) {
  std::ostringstream text;
  // The text is complete in memory before the disk is touched, so a tree that cannot be written as
  // JSON throws while the old file is still intact.
  boost::property_tree::write_json(text, tree_, true);
  replaceFile(path, Tachymark::fixJsonText(text.str()));
  return true;
}

bool JSONSettingsStorage::readFrom(const std::string& path) {
  InputFile file(path);
  // This is not a filesystem_error, so load() logs its general message and keeps the detailed text
  // in loadFailure_.
  if (!file.isOpen()) throw boost::property_tree::json_parser_error("cannot open file", path, 0);
  std::string text;
  // One byte past the cap is enough for the reader to refuse the file.
  file.readUpTo(text, kMaxFileBytes);
  boost::property_tree::ptree tree = readJsonInput(text, JsonSource{path.c_str(), kMaxFileBytes});
  // Reached only when the whole text has parsed; an exception before this leaves the current
  // settings in place.
  tree_.swap(tree);
  return true;
}

std::string JSONSettingsStorage::settingsFilePath() const {
  return (fs::path(directory()) / kFileName).string();
}

std::shared_ptr<SettingsStorage> createSettingsStorage(
    const std::optional<std::string>& directory) {
  if (!directory) return std::make_shared<SettingsStorage>();
  return std::make_shared<JSONSettingsStorage>(*directory);
}

std::shared_ptr<SettingsStorage> createSettingsStorage() {
  return createSettingsStorage(getConfigDirectory());
}

// The caller gets a reference of its own, so a store it is using stays alive even if
// setSettingsStorage replaces it meanwhile.
std::shared_ptr<SettingsStorage> getSettingsStorage() { return std::atomic_load(&storageHolder()); }

void setSettingsStorage(std::shared_ptr<SettingsStorage> storage) {
  std::atomic_store(&storageHolder(), std::move(storage));
}

}  // namespace Quarn::CLI
