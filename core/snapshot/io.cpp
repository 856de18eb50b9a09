// Plain-file and in-memory byte ends.
#include "core/snapshot/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nolvane::core::snapshot {
namespace {
// Moves snapshot bytes to and from memory or a file descriptor behind the sink and source
// interfaces. System errors become text through this helper, and each file end owns one
// descriptor, with -1 meaning that it owns none.
std::string errno_text(int err) { return std::strerror(err); }
}  // namespace

expected<std::size_t, SourceError> MemorySource::read(std::span<char> out) {
  // Once the view is used up this gives 0, which callers read as the end.
  const std::size_t n = std::min(out.size(), bytes_.size());
  std::copy_n(bytes_.data(), n, out.data());
  bytes_.remove_prefix(n);
  return n;
}

expected<FileSink, std::string> FileSink::create(const std::filesystem::path& path) {
  // With O_EXCL an existing file makes creation fail, so nothing is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(errno_text(errno));
  return FileSink(fd);
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

expected<void, std::string> FileSink::write(std::string_view bytes) {
  if (fd_ < 0) return unexpected(std::string("the file is closed"));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(errno_text(errno));
    }
    // The system may take fewer bytes than offered, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

expected<void, std::string> FileSink::close() {
  const int fd = fd_;
  // Cleared before closing, so the destructor cannot close the same descriptor number twice.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return unexpected(errno_text(errno));
  return {};
}

expected<FileSource, std::string> FileSource::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(errno_text(errno));
  return FileSource(fd);
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

expected<std::size_t, SourceError> FileSource::read(std::span<char> out) {
  const ssize_t n = ::read(fd_, out.data(), out.size());
  // An interrupted read is handed to the caller to repeat, whereas FileSink::write retries by
  // itself.
  if (n < 0) return unexpected(SourceError{errno_text(errno), errno == EINTR});
  return static_cast<std::size_t>(n);
}

}  // namespace nolvane::core::snapshot
