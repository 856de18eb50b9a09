/*
 * Carries out a backup's file steps with POSIX calls and std::filesystem, handing failures back as
 * the system's text. To replace a file durably, force its bytes with sync_file, rename it, then
 * call sync_folder on its parent; a rename whose folder was not forced can be lost with the power.
 */
#include "core/backup/disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace nolvane::core::backup {

namespace fs = std::filesystem;

namespace {

expected<void, std::string> sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return unexpected(std::string(std::strerror(errno)));
  // fsync flushes the inode's pages whichever descriptor wrote them.
  const int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return unexpected(std::string(std::strerror(err)));
  return {};
}

}  // namespace

expected<std::unique_ptr<files::ByteSink>, std::string> BackupDisk::create(const fs::path& path) {
  NV_TRY(files::FileSink sink, files::FileSink::create(path));
  return std::make_unique<files::FileSink>(std::move(sink));
}

expected<void, std::string> BackupDisk::copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return unexpected(ec.message());
  return {};
}

expected<void, std::string> BackupDisk::sync_file(const fs::path& path) { return sync_path(path, O_RDONLY); }

expected<void, std::string> BackupDisk::rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return unexpected(ec.message());
  return {};
}

expected<void, std::string> BackupDisk::sync_folder(const fs::path& folder) {
  // O_DIRECTORY makes the open fail when the path is not a folder.
  return sync_path(folder, O_RDONLY | O_DIRECTORY);
}

expected<void, std::string> BackupDisk::remove(const fs::path& path) {
  std::error_code ec;
  // A path that does not exist leaves ec clear, so removing it twice succeeds.
  fs::remove(path, ec);
  if (ec) return unexpected(ec.message());
  return {};
}

void BackupDisk::reached(PassStep) {}

BackupDisk& system_disk() {
  static BackupDisk disk;
  return disk;
}

}  // namespace nolvane::core::backup
