// Files the program reads and replaces whole. Implemented in posix/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Quarn {

// A file's type, permission bits and owner, in the system's encoding.
struct FileStatus {
  uint32_t mode = 0;   // type and permission bits
  uint32_t owner = 0;  // numeric user id
};

bool isRegularFile(const FileStatus& status);
// Whether the group or others may write the file.
bool isWritableByOthers(const FileStatus& status);

// A file opened for reading, closed when the object goes. The open does not
// block, so that a FIFO without a writer cannot stall it; status and reads apply
// to the file actually opened, whatever the name points at later.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // The open file's status; false when it cannot be examined.
  bool status(FileStatus& out) const;
  // Appends the file's bytes to `content` until the end of the file, a read
  // error, or `content` holds more than `limit` bytes (it may then hold up to one
  // read's worth more).
  void readUpTo(std::string& content, size_t limit);

 private:
  int fd_ = -1;
};

// Where an atomic replacement stopped.
enum class ReplaceStep { kDone, kCreatingTemporary, kWriting };

struct ReplaceResult {
  ReplaceStep failedAt = ReplaceStep::kDone;
  int error = 0;  // errno of the failed step; 0 when done
};

// Writes `text` to a new file beside `path` with the permission bits of the
// regular file it replaces (owner read and write for a new one), forces it to
// disk and renames it over `path`: the old file stays whole until the new one is
// complete. A failed replacement leaves no temporary file behind.
ReplaceResult replaceFileAtomically(const std::string& path, const std::string& text);

}  // namespace Quarn
