#include "base/file_text.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace nolvane {

expected<std::string, int> read_file_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(errno);
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return unexpected(error);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty() && !placed_) ::unlink(path_.c_str());
}

int TemporaryFile::create(const std::filesystem::path& folder, std::string_view prefix) {
  std::string name = (folder / (std::string(prefix) + "XXXXXX")).string();
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return errno;
  path_ = name;
  return 0;
}

int TemporaryFile::finish(mode_t mode) {
  if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) return errno;
  const int closed = ::close(fd_);
  fd_ = -1;
  return closed != 0 ? errno : 0;
}

int TemporaryFile::put_in_place(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
  placed_ = true;
  return 0;
}

int replace_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  TemporaryFile file;
  if (const int error = file.create(target.parent_path(), "." + target.filename().string() + "."))
    return error;
  if (const int error = write_all(file.fd(), bytes)) return error;
  if (const int error = file.finish(mode)) return error;
  return file.put_in_place(target);
}

}  // namespace nolvane
