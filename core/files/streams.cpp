/*
 * Moves bytes for the sealed-file code from and to memory or POSIX file descriptors. A read may
 * give fewer bytes than asked for and gives 0 at the end, while a write takes all its bytes or
 * fails with the system's error text. Move assignment leaves -1 behind, so one object owns each
 * descriptor. Destructors drop closing errors, so a caller who needs them calls close() on the
 * sink.
 */
#include "core/files/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nolvane::core::files {
namespace {

std::string system_text(int error) { return std::strerror(error); }

expected<int, std::string> open_fd(const std::filesystem::path& path, int flags) {
  // O_NOFOLLOW refuses a path whose last part is a symbolic link. The mode counts only when the
  // call makes the file: one that create() truncates keeps the permissions it had.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) return unexpected(system_text(errno));
  return fd;
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

expected<std::size_t, std::string> MemorySource::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
  if (n > 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

expected<void, std::string> MemorySink::write(BytesView bytes) {
  out_->insert(out_->end(), bytes.begin(), bytes.end());
  return {};
}

expected<FileSource, std::string> FileSource::open(const std::filesystem::path& path) {
  NV_TRY(int fd, open_fd(path, O_RDONLY));
  return FileSource(fd);
}

FileSource& FileSource::operator=(FileSource&& other) noexcept {
  if (this != &other) {
    close_quietly(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileSource::~FileSource() { close_quietly(fd_); }

expected<std::size_t, std::string> FileSource::read(std::span<std::uint8_t> out) {
  // An empty request gives 0 without touching the descriptor, so 0 means the end only for a
  // non-empty `out`.
  if (out.empty()) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(system_text(errno));
  }
}

expected<FileSink, std::string> FileSink::create(const std::filesystem::path& path) {
  NV_TRY(int fd, open_fd(path, O_WRONLY | O_CREAT | O_TRUNC));
  return FileSink(fd);
}

expected<FileSink, std::string> FileSink::create_new(const std::filesystem::path& path) {
  NV_TRY(int fd, open_fd(path, O_WRONLY | O_CREAT | O_EXCL));
  return FileSink(fd);
}

FileSink& FileSink::operator=(FileSink&& other) noexcept {
  if (this != &other) {
    close_quietly(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileSink::~FileSink() { close_quietly(fd_); }

expected<void, std::string> FileSink::write(BytesView bytes) {
  if (fd_ < 0) return unexpected(system_text(EBADF));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The system may take only part of the bytes; `done` carries on from there, and an interrupted
    // call is repeated from the same place.
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(system_text(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

expected<void, std::string> FileSink::close() {
  // Closing twice is no error, but a write after closing fails with the text of EBADF.
  if (fd_ < 0) return {};
  // The descriptor is gone after close whatever it answers; retrying an
  // interrupted close could close a descriptor another thread just opened.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return unexpected(system_text(errno));
  return {};
}

}  // namespace nolvane::core::files
