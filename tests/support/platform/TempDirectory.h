// A fresh directory below /tmp for one test, removed with everything in it
// when the object goes.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

namespace Quarn::Testing {

class TempDirectory {
 public:
  explicit TempDirectory(const std::string& prefix = "tachymark-test") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDirectory() {
    if (path_.empty()) return;
    boost::system::error_code ignored;
    // Directories a test made read-only must become writable to be emptied.
    boost::filesystem::permissions(path_, boost::filesystem::owner_all, ignored);
    boost::filesystem::remove_all(path_, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` to the named file below the directory; false on failure.
  bool write(const std::string& name, const std::string& content) const {
    std::ofstream stream(file(name), std::ios::binary | std::ios::trunc);
    stream << content;
    return static_cast<bool>(stream.flush());
  }
  // The whole file; empty when it cannot be read.
  std::string read(const std::string& name) const {
    std::ifstream stream(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

}  // namespace Quarn::Testing
