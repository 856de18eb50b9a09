/*
 * Thin wrappers over std::filesystem and POSIX calls that share no state. Removal and the
 * temporary folder lookup swallow errors, while creating and hashing return them as text naming
 * the path. The functions that open a descriptor close it before they return, so callers get only
 * a path, a digest or a message.
 */
#include "core/files/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/text.h"
#include "base/unicode.h"
#include "crypto/hash.h"

namespace nolvane::core::files {

void remove_file_if_present(const std::filesystem::path& path) {
  std::error_code ignored;
  // The error_code overload does not throw for a refused removal. It also deletes an empty
  // directory.
  std::filesystem::remove(path, ignored);
}

std::filesystem::path temp_file_path(std::string name) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  return folder / std::move(name);
}

std::filesystem::path join_file_name(const std::filesystem::path& path, std::string_view text) {
  return std::filesystem::path(path.native() + std::string(text));
}

std::string folder_display_name(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path().filename();
  // Empty for "/a.bin", whose parent is the root, and for a bare "a.bin", which has no parent.
  if (folder.empty()) return "the folder you chose";
  return utf8_lossy(std::string_view(folder.native()));
}

expected<void, std::string> create_private_file(const std::filesystem::path& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    return unexpected("making " + path_to_message_text(path) + " failed: " + std::strerror(errno));
  }
  ::close(fd);
  return {};
}

expected<Bytes, std::string> hash_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected("opening " + path_to_message_text(path) + " failed: " + std::strerror(errno));
  crypto::Sha256Hasher hasher;
  std::uint8_t buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno before the message is built.
      const int error = errno;
      ::close(fd);
      return unexpected("reading " + path_to_message_text(path) + " failed: " + std::strerror(error));
    }
    // End of file; an empty file gets here at once and yields the digest of no bytes.
    if (n == 0) break;
    hasher.update(BytesView(buffer, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hasher.finish();
}

}  // namespace nolvane::core::files
