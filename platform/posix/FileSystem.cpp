#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace Quarn {

namespace {

constexpr size_t kReadPieceBytes = 8192;

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

bool isRegularFile(const FileStatus& status) { return S_ISREG(status.mode); }

bool isWritableByOthers(const FileStatus& status) {
  return (status.mode & (S_IWGRP | S_IWOTH)) != 0;
}

InputFile::InputFile(const std::string& path)
    : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}

InputFile::~InputFile() {
  if (fd_ >= 0) close(fd_);
}

bool InputFile::status(FileStatus& out) const {
  struct stat info {};
  if (fd_ < 0 || fstat(fd_, &info) != 0) return false;
  out.mode = static_cast<uint32_t>(info.st_mode);
  out.owner = static_cast<uint32_t>(info.st_uid);
  return true;
}

void InputFile::readUpTo(std::string& content, size_t limit) {
  if (fd_ < 0) return;
  char piece[kReadPieceBytes];
  while (content.size() <= limit) {
    const ssize_t got = read(fd_, piece, sizeof piece);
    if (got > 0) {
      content.append(piece, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

ReplaceResult replaceFileAtomically(const std::string& path, const std::string& text) {
  // The temporary sits beside the target because rename() cannot cross file systems.
  std::vector<char> temporary(path.begin(), path.end());
  const std::string suffix = ".XXXXXX";
  temporary.insert(temporary.end(), suffix.begin(), suffix.end());
  temporary.push_back('\0');
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return ReplaceResult{ReplaceStep::kCreatingTemporary, errno};
  const std::string temporaryPath(temporary.data());

  struct stat old {};
  // mkostemp creates the file for the owner alone; an existing regular target passes on its
  // permission bits, anything else gives 0600.
  const mode_t mode = stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)
                          ? static_cast<mode_t>(old.st_mode & 07777)
                          : static_cast<mode_t>(S_IRUSR | S_IWUSR);
  int error = 0;
  // The data is synced before the rename, so the target name does not switch to contents still
  // missing from the disk.
  if (fchmod(fd, mode) != 0 || !writeAll(fd, text) || fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporaryPath.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporaryPath.c_str());
    return ReplaceResult{ReplaceStep::kWriting, error};
  }
  return ReplaceResult{};
}

}  // namespace Quarn
